// Inside the platform layer only: a file descriptor that closes itself.
#pragma once

#include <unistd.h>

// Moves but never copies the descriptor, so exactly one owner closes it; any negative value means
// empty.
class plat_unique_fd {
 public:
  plat_unique_fd() = default;
  explicit plat_unique_fd(int fd) : fd_(fd) {}
  plat_unique_fd(plat_unique_fd&& other) noexcept : fd_(other.release()) {}
  plat_unique_fd& operator=(plat_unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  plat_unique_fd(const plat_unique_fd&) = delete;
  plat_unique_fd& operator=(const plat_unique_fd&) = delete;
  ~plat_unique_fd() { reset(); }

  int get() const { return fd_; }
  // True for 0 as well, since standard input is a valid descriptor.
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, before taking fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
