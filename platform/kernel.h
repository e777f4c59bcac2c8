// Inside the platform layer only: the kernel-object table and the one wait that every waitable
// kind (events, mutexes, threads, processes, named events, folder watches) goes through.
//
// One process-wide lock guards the handle table, every object's state and every message queue,
// and one condition variable is notified on each change that could end a wait. Waiters re-check
// their own objects when woken. This keeps "wait on any of several objects, or on the message
// queue" simple and exactly right; the service has a handful of threads, so the extra wake-ups
// cost nothing that matters.
#pragma once

#include "platform/types.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace plat_kernel {

using clock = std::chrono::steady_clock;

std::mutex& lock_mutex();
using guard = std::unique_lock<std::mutex>;

// Wakes every waiter so that it looks at its objects again. Call after a change of state; the
// lock may be held or not.
void notify_all();

struct object {
  virtual ~object() = default;
  // Both are called with the lock held. thread_id is the waiting thread's id.
  virtual bool signalled(uint32_t thread_id) const = 0;
  // A wait returned this object: consume an auto-reset signal, take ownership of a mutex.
  virtual void satisfy(uint32_t /*thread_id*/) {}
  // plat_event_set / plat_event_reset, called with the lock held: events (local and named)
  // change their state and return 0; every other kind refuses with a Windows error number.
  virtual uint32_t set_state(bool set);
};

// Handle table; all three need the lock held. remove hands the object back (nullptr for an
// invalid handle) so that the caller drops it after unlocking: a thread object's destructor joins
// its thread, which may need the lock on its way out.
plat_handle insert(std::shared_ptr<object> obj);
std::shared_ptr<object> lookup(plat_handle handle);
std::shared_ptr<object> remove(plat_handle handle);

template <class T>
std::shared_ptr<T> lookup_as(plat_handle handle) {
  return std::dynamic_pointer_cast<T>(lookup(handle));
}

// Sleeps on the condition variable until a change is notified or wake (if given) passes; the
// lock must be held through lock.
void wait_for_change(guard& lock, std::optional<clock::time_point> wake);

// Creates a handle for a new object; sets the last error and returns nullptr when memory runs
// out.
plat_handle create_handle(std::shared_ptr<object> obj);

// The one wait. Returns PLAT_WAIT_OBJECT_0 + the lowest signalled index, handles.size() when
// with_queue is set and the calling thread's queue has input, PLAT_WAIT_TIMEOUT, or
// PLAT_WAIT_FAILED with the last error set (invalid handle, too many handles).
uint32_t wait_any(std::span<const plat_handle> handles, uint32_t timeout_ms, bool with_queue);

// Provided by the message queues (messages.cpp), called with the lock held: whether the calling
// thread's queue (created when missing) holds input now, and when its next timer falls due.
bool current_queue_has_input(clock::time_point now, std::optional<clock::time_point>& next_due);

}  // namespace plat_kernel
