/*
 * Events and mutexes as kernel objects that the shared waits test through signalled() and consume
 * through satisfy(), all under the one lock from lock_mutex(). Setting an event or releasing a
 * mutex collects the object in a wake_list while locked; that list and any last object reference
 * live in variables declared outside the locked block, so they are destroyed only after the lock
 * is released.
 */
#include "platform/sync.h"

#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/threads.h"

namespace {

using namespace plat_kernel;

// An auto-reset event is cleared by the wait that takes it, so each set is consumed by one waiter.
struct event_object final : object {
  bool manual_reset;
  bool set;
  event_object(bool manual, bool initially_set) : manual_reset(manual), set(initially_set) {}
  bool signalled(uint32_t) const override { return set; }
  void satisfy(uint32_t) override {
    if (!manual_reset) set = false;
  }
  uint32_t set_state(bool state) override {
    set = state;
    return PLAT_ERR_SUCCESS;
  }
};

struct mutex_object final : object {
  uint32_t owner = 0;  // 0: free
  uint32_t recursion = 0;
  // Also signalled for the owner, which makes the mutex recursive: a second wait by the owner just
  // adds to recursion.
  bool signalled(uint32_t thread_id) const override { return owner == 0 || owner == thread_id; }
  void satisfy(uint32_t thread_id) override {
    owner = thread_id;
    recursion++;
  }
};

bool set_event_state(plat_handle handle, bool state) {
  uint32_t error;
  // Outside the lock: should the handle be closed meanwhile, this may be the last reference, and
  // some kinds (folder watches) need the lock to end.
  std::shared_ptr<object> obj;
  wake_list wakes;
  {
    guard lock(lock_mutex());
    obj = lookup(handle);
    error = obj ? obj->set_state(state) : PLAT_ERR_INVALID_HANDLE;
    // Only a set can release waiters; a reset gathers none.
    if (error == PLAT_ERR_SUCCESS && state) wakes.add(*obj);
  }
  if (error != PLAT_ERR_SUCCESS) {
    plat_set_last_error(error);
    return false;
  }
  return true;
}

}  // namespace

plat_handle plat_event_create(bool manual_reset, bool initially_set) {
  return create_handle(std::make_shared<event_object>(manual_reset, initially_set));
}

bool plat_event_set(plat_handle event) { return set_event_state(event, true); }

bool plat_event_reset(plat_handle event) { return set_event_state(event, false); }

plat_handle plat_mutex_create(bool initially_owned) {
  auto mutex = std::make_shared<mutex_object>();
  // satisfy gives the creating thread ownership with recursion 1, so one release frees it.
  if (initially_owned) mutex->satisfy(plat_current_thread_id());
  return create_handle(std::move(mutex));
}

bool plat_mutex_release(plat_handle handle) {
  wake_list wakes;
  {
    guard lock(lock_mutex());
    auto mutex = lookup_as<mutex_object>(handle);
    if (!mutex) {
      lock.unlock();
      plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
      return false;
    }
    if (mutex->owner != plat_current_thread_id()) {
      lock.unlock();
      plat_set_last_error(PLAT_ERR_NOT_OWNER);
      return false;
    }
    // Two waits by the owner leave recursion at 2: the first release makes it 1 and keeps the
    // owner, the second frees the mutex and gathers its waiters.
    if (--mutex->recursion > 0) return true;
    mutex->owner = 0;
    wakes.add(*mutex);
  }
  return true;
}

uint32_t plat_wait_one(plat_handle handle, uint32_t timeout_ms) {
  // The single handle becomes a span of one; false keeps the message queue out of the wait.
  return wait_any(std::span<const plat_handle>(&handle, 1), timeout_ms, false);
}

uint32_t plat_wait_any(std::span<const plat_handle> handles, uint32_t timeout_ms) {
  return wait_any(handles, timeout_ms, false);
}

uint32_t plat_wait_any_or_queue(std::span<const plat_handle> handles, uint32_t timeout_ms) {
  return wait_any(handles, timeout_ms, true);
}

bool plat_close_handle(plat_handle handle) {
  std::shared_ptr<object> closed;
  {
    guard lock(lock_mutex());
    closed = remove(handle);
  }
  if (!closed) {
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  return true;  // the object goes here, outside the lock, when this was its last reference
}

bool plat_duplicate_handle(plat_handle source, plat_handle* duplicate) {
  if (duplicate == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<object> obj;
  {
    guard lock(lock_mutex());
    obj = lookup(source);
  }
  if (!obj) {
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  *duplicate = create_handle(std::move(obj));
  return *duplicate != nullptr;
}
