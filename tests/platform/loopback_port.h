// A free loopback port for tests, fuzz targets and benchmarks.
//
// A port read back from a bind to port 0 and released is free only for that moment: the tests
// run in parallel processes, and a child service binds its port a second or so after the test
// picked it. Two processes could pick the same port in that gap, and one test would then talk to
// the other's service. So every picker also claims its port with a lock on a file named after it
// (held until the claim ends, released by the kernel if the process dies) and takes another port
// while someone else's claim holds that one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class loopback_port_claim {
 public:
  loopback_port_claim() {
    for (int attempt = 0; attempt < k_attempts && port_ == 0; ++attempt) {
      if (uint16_t candidate = kernel_free_port(); candidate != 0) take(candidate);
    }
  }
  // Claims a port the caller has already bound itself to port 0; port() is 0 when another
  // process claimed it first (its program has not bound it yet): bind another one then.
  explicit loopback_port_claim(uint16_t bound_port) { take(bound_port); }
  ~loopback_port_claim() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  loopback_port_claim(const loopback_port_claim&) = delete;
  loopback_port_claim& operator=(const loopback_port_claim&) = delete;

  // 0 when no port could be claimed.
  uint16_t port() const { return port_; }

 private:
  static constexpr int k_attempts = 64;

  void take(uint16_t candidate) {
    int fd = ::open((claim_folder() + "/" + std::to_string(candidate)).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return;
    }
    lock_fd_ = fd;
    port_ = candidate;
  }

  static std::string claim_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                         "/quill_test_ports-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
  }

  static uint16_t kernel_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

  int lock_fd_ = -1;
  uint16_t port_ = 0;
};

// A claimed port kept for the rest of the process, for callers that bind it themselves soon
// after and never give it back.
inline uint16_t free_loopback_port() {
  static std::mutex lock;
  static std::vector<std::unique_ptr<loopback_port_claim>> held;
  auto claim = std::make_unique<loopback_port_claim>();
  uint16_t port = claim->port();
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(std::move(claim));
  return port;
}
