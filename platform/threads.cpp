#include "platform/threads.h"

#include "platform/error_text.h"
#include "platform/kernel.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using namespace plat_kernel;

std::atomic<uint32_t> g_next_thread_id{1};
thread_local uint32_t t_thread_id = 0;

struct thread_object final : object {
  uint32_t id = 0;
  bool finished = false;
  bool abandoned = false;
  uint32_t exit_code = PLAT_STILL_ACTIVE;
  std::thread thread;

  bool signalled(uint32_t) const override { return finished; }

  ~thread_object() override {
    // The last reference goes either on the thread itself, as it leaves (then it cannot join
    // itself), or elsewhere once the thread's procedure has returned, so the join is short.
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }
};

void run_thread(std::shared_ptr<thread_object> self, plat_thread_proc proc, void* arg) {
  t_thread_id = self->id;
  uint32_t code = proc(arg);
  wake_list wakes;
  guard lock(lock_mutex());
  self->exit_code = code;
  self->finished = true;
  wakes.add(*self);
  lock.unlock();
}

}  // namespace

uint32_t plat_current_thread_id() {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}

plat_handle plat_thread_start(plat_thread_proc proc, void* arg, uint32_t* thread_id) {
  if (proc == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<thread_object>();
  self->id = g_next_thread_id.fetch_add(1);
  plat_handle handle = create_handle(self);
  if (handle == nullptr) return nullptr;
  try {
    // The thread object is only touched under the lock once the thread runs; assign its
    // std::thread under the lock too so that an early finish never sees it half made.
    guard lock(lock_mutex());
    self->thread = std::thread(run_thread, self, proc, arg);
  } catch (const std::system_error& e) {
    std::shared_ptr<object> gone;
    {
      guard lock(lock_mutex());
      gone = remove(handle);
    }
    plat_set_last_error(plat_error_from_errno(e.code().value()));
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = self->id;
  return handle;
}

bool plat_thread_exit_code(plat_handle thread, uint32_t* code) {
  guard lock(lock_mutex());
  auto t = lookup_as<thread_object>(thread);
  if (!t || code == nullptr) {
    lock.unlock();
    plat_set_last_error(t ? PLAT_ERR_INVALID_PARAMETER : PLAT_ERR_INVALID_HANDLE);
    return false;
  }
  *code = t->exit_code;
  return true;
}

bool plat_thread_abandon(plat_handle thread) {
  uint32_t id;
  {
    guard lock(lock_mutex());
    auto t = lookup_as<thread_object>(thread);
    if (!t) {
      lock.unlock();
      plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
      return false;
    }
    if (t->finished || t->abandoned) return true;
    t->abandoned = true;
    if (t->thread.joinable()) t->thread.detach();
    id = t->id;
  }
  char text[96];
  std::snprintf(text, sizeof text, "thread %u did not end in time and was abandoned\n", id);
  plat_debug_output(text);
  return true;
}

void plat_sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
