// Inside the platform layer only: the kernel-object table and the one wait that every waitable
// kind (events, mutexes, threads, processes, named events, folder watches) goes through.
//
// One process-wide lock guards the handle table, every object's state and every message queue;
// it is held only to look at and change that state, never across a system call that can block.
// A thread that has to wait puts itself on the sleeper list of each object it waits for (and of
// its message queue), then watches a word of its own for a moment and sleeps on it (a futex)
// when nothing came. A change of state wakes only the sleepers of the object that changed, which
// then look at their objects again; a sleeper still watching its word costs the waker no system
// call. Objects whose state changes in other processes (named events) also wake every thread
// that sleeps on any such object, since the change is learned of only as "some name changed".
#pragma once

#include "platform/types.h"

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace plat_kernel {

using clock = std::chrono::steady_clock;

// The lock: held for short stretches by every thread, so a thread that finds it taken spins a
// moment before it sleeps (an adaptive mutex).
class kernel_mutex {
 public:
  kernel_mutex();
  ~kernel_mutex();
  kernel_mutex(const kernel_mutex&) = delete;
  kernel_mutex& operator=(const kernel_mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_;
};

kernel_mutex& lock_mutex();
using guard = std::unique_lock<kernel_mutex>;

// A thread's sleeping place. Its word: waiting (about to sleep, spinning a moment first),
// asleep (in the system, to be woken with a system call), or woken.
struct waiter {
  static constexpr uint32_t waiting = 0;
  static constexpr uint32_t woken = 1;
  static constexpr uint32_t asleep = 2;
  std::atomic<uint32_t> word{woken};
};
using waiter_ptr = std::shared_ptr<waiter>;

// The calling thread's waiter, made on first use.
const waiter_ptr& current_waiter();

struct object {
  virtual ~object() = default;
  // Both are called with the lock held. thread_id is the waiting thread's id.
  virtual bool signalled(uint32_t thread_id) const = 0;
  // A wait returned this object: consume an auto-reset signal, take ownership of a mutex.
  virtual void satisfy(uint32_t /*thread_id*/) {}
  // plat_event_set / plat_event_reset, called with the lock held: events (local and named)
  // change their state and return 0; every other kind refuses with a Windows error number.
  virtual uint32_t set_state(bool set);
  // Whether the state can change in another process without this process changing it.
  virtual bool shared_between_processes() const { return false; }

  // Under the lock: the threads sleeping in a wait on this object now.
  std::vector<waiter_ptr> sleepers;
};

// The waiters to wake after a change of state. Filled with the lock held; the wake-ups happen
// when it is flushed or destroyed, which must be after the lock was let go (declare it before
// the guard), so that a woken thread does not at once block on the lock.
class wake_list {
 public:
  wake_list() = default;
  ~wake_list() { flush(); }
  wake_list(const wake_list&) = delete;
  wake_list& operator=(const wake_list&) = delete;

  // Lock held: every sleeper of obj (and, for an object shared between processes, every thread
  // sleeping on such an object).
  void add(const object& obj);
  // Lock held: one waiter (a message queue's owner); none is fine.
  void add(const waiter_ptr& w);
  // Lock held: every thread sleeping on an object shared between processes.
  void add_shared_sleepers();
  void flush();

 private:
  std::vector<waiter_ptr> woken_;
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

// Lets go of the lock and sleeps until the calling thread's waiter is woken or wake (if given)
// passes, then takes the lock again. The caller has put its waiter where a change will find it
// (an object's sleepers, its queue) before calling, under the same hold of the lock. Wake-ups
// may be spurious: the caller looks at its state again.
void sleep(guard& lock, const waiter_ptr& me, std::optional<clock::time_point> wake);

// Creates a handle for a new object; sets the last error and returns nullptr when memory runs
// out.
plat_handle create_handle(std::shared_ptr<object> obj);

// The one wait. Returns PLAT_WAIT_OBJECT_0 + the lowest signalled index, handles.size() when
// with_queue is set and the calling thread's queue has input, PLAT_WAIT_TIMEOUT, or
// PLAT_WAIT_FAILED with the last error set (invalid handle, too many handles).
uint32_t wait_any(std::span<const plat_handle> handles, uint32_t timeout_ms, bool with_queue);

// Provided by the message queues (messages.cpp), called with the lock held: whether the calling
// thread's queue (created when missing) holds input now, and when its next timer falls due; and
// who sleeps waiting for input in the calling thread's queue (nullptr: nobody).
bool current_queue_has_input(clock::time_point now, std::optional<clock::time_point>& next_due);
void set_current_queue_sleeper(const waiter_ptr& w);

}  // namespace plat_kernel
