// Events, mutexes, critical sections and the waits on them (and on every other waitable handle).
#pragma once

#include "platform/types.h"

#include <mutex>
#include <span>

// Events. A manual-reset event stays signalled until reset; an auto-reset event releases exactly
// one waiter, which consumes the signal (a zero-timeout wait that returns it consumes it too).
// Failures return nullptr / false with the last error set.
plat_handle plat_event_create(bool manual_reset, bool initially_set);
bool plat_event_set(plat_handle event);
bool plat_event_reset(plat_handle event);

// Mutexes: owned by one thread at a time, recursive for the owner (each successful wait must be
// matched by a release). Acquire with plat_wait_one; a release by a thread that does not own the
// mutex fails with PLAT_ERR_NOT_OWNER.
plat_handle plat_mutex_create(bool initially_owned);
bool plat_mutex_release(plat_handle mutex);

// Waits. Results: PLAT_WAIT_OBJECT_0 + the lowest signalled index, PLAT_WAIT_TIMEOUT, or
// PLAT_WAIT_FAILED with the last error set (closed or invalid handle). Timeouts in milliseconds,
// PLAT_INFINITE for none.
uint32_t plat_wait_one(plat_handle handle, uint32_t timeout_ms);
uint32_t plat_wait_any(std::span<const plat_handle> handles, uint32_t timeout_ms);
// The same, also woken by input in the calling thread's message queue (posted messages, the quit
// message, a due timer): then the result is PLAT_WAIT_OBJECT_0 + handles.size().
uint32_t plat_wait_any_or_queue(std::span<const plat_handle> handles, uint32_t timeout_ms);

// Handles of every kernel-object kind.
bool plat_close_handle(plat_handle handle);
// A second handle to the same object; the object lives until its last handle is closed.
bool plat_duplicate_handle(plat_handle source, plat_handle* duplicate);

// Owns a kernel-object handle and closes it.
class plat_unique_handle {
 public:
  plat_unique_handle() = default;
  explicit plat_unique_handle(plat_handle h) : h_(h) {}
  plat_unique_handle(plat_unique_handle&& other) noexcept : h_(other.release()) {}
  plat_unique_handle& operator=(plat_unique_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  plat_unique_handle(const plat_unique_handle&) = delete;
  plat_unique_handle& operator=(const plat_unique_handle&) = delete;
  ~plat_unique_handle() { reset(); }

  plat_handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  plat_handle release() {
    plat_handle h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(plat_handle h = nullptr) {
    if (h_ != nullptr) plat_close_handle(h_);
    h_ = h;
  }

 private:
  plat_handle h_ = nullptr;
};

// A critical section: a recursive lock for threads of this process, usable with std::lock_guard.
class plat_critical_section {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};
