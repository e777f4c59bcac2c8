/*
 * Gives each thread a message queue, and binds windows, classes and timers to those queues. Every
 * table sits under the kernel lock. A post appends to the target thread's queue and lists that
 * queue's sleeper in a wake_list, which wakes it only after the lock is let go. plat_get_message
 * peeks and, when nothing is there, registers the thread as its queue's sleeper and sleeps through
 * the kernel until a post or the next timer's due time. The kernel's wait_any uses the same queue
 * through current_queue_has_input. Window procedures are looked up under the lock but always
 * called without it.
 */
#include "platform/messages.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/threads.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace plat_kernel;

// Shorter intervals are raised to this: both 0 ms and 5 ms become 10 ms.
constexpr uint32_t k_minimum_timer_interval = 10;

// One timer; hwnd is null for a thread timer. due is when it next fires, and interval is added
// again each time it is taken.
struct timer_row {
  plat_hwnd hwnd;
  uintptr_t id;
  uint32_t interval;
  clock::time_point due;
};

struct message_queue {
  uint32_t thread_id = 0;
  std::deque<plat_msg> posted;
  // Set by plat_post_quit_message. It turns into a quit message only once posted is empty, and a
  // removing peek clears it.
  bool quit = false;
  int quit_code = 0;
  std::vector<timer_row> timers;
  waiter_ptr sleeper;  // the owning thread while it sleeps waiting for input
};

struct window_row {
  plat_window_proc proc;
  uint32_t thread_id;
  // destroying is true while WM_DESTROY runs. The row stays so that dispatch still reaches the
  // procedure, but plat_is_window says false and a second destroy fails.
  bool destroying;
};

// All of the following is guarded by the kernel lock. The tables are never destroyed, so that
// threads still ending during static teardown find them.
struct message_tables {
  std::unordered_map<uint32_t, std::shared_ptr<message_queue>> queues;
  std::unordered_map<uintptr_t, window_row> windows;
  std::map<std::string, plat_window_proc> classes;  // by lower-case name
  // Each new window takes this counter's value as its handle; the counter then grows by four.
  uintptr_t next_window = 0x10000;
  // Class atoms from plat_register_class count up from here, one per registered class.
  uint16_t next_atom = 0xC000;
  // Ids of thread timers. The counter is shared by every thread, so thread timers on different
  // threads get different ids.
  uintptr_t next_thread_timer = 1;
};

message_tables& tables() {
  static message_tables* t = new message_tables;
  return *t;
}

// Class names compare without case: "MyClass" and "MYCLASS" name the same class.
std::string lower(const char* name) {
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

uintptr_t window_key(plat_hwnd hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

// Removes the thread's queue and forgets its windows when the thread ends, whoever started it.
// The window procedures are not called: the thread's own state may already be gone.
struct queue_owner {
  std::shared_ptr<message_queue> queue;
  ~queue_owner() {
    // A thread that never used a queue ends without taking the lock.
    if (!queue) return;
    guard lock(lock_mutex());
    auto& t = tables();
    t.queues.erase(queue->thread_id);
    std::erase_if(t.windows,
                  [&](const auto& row) { return row.second.thread_id == queue->thread_id; });
  }
};

// thread_local, so the destructor runs as each thread ends and drops that thread's queue.
thread_local queue_owner t_queue;

// The calling thread's queue, made on first use. Lock held.
message_queue& current_queue() {
  if (!t_queue.queue) {
    auto q = std::make_shared<message_queue>();
    q->thread_id = plat_current_thread_id();
    // Registering by thread id is what lets other threads post here with plat_post_thread_message.
    tables().queues[q->thread_id] = q;
    t_queue.queue = std::move(q);
  }
  return *t_queue.queue;
}

// Appends with the post time. A failed allocation leaves the queue as it was and returns false.
// Otherwise the queue's sleeper, if any, goes on wakes and is woken when the caller's wake_list is
// flushed after unlocking.
bool post_locked(message_queue& q, plat_hwnd hwnd, uint32_t message, uintptr_t wparam,
                 intptr_t lparam, wake_list& wakes) {
  try {
    q.posted.push_back(plat_msg{hwnd, message, wparam, lparam, plat_tick_count()});
  } catch (const std::bad_alloc&) {
    return false;
  }
  wakes.add(q.sleeper);
  return true;
}

bool matches(plat_hwnd filter, plat_hwnd hwnd) { return filter == nullptr || filter == hwnd; }

// Answers in a fixed order: the oldest posted message that passes the filter, else the quit
// message, else the earliest due timer that passes the filter. With remove false nothing changes,
// so the next peek returns the same message.
bool peek_locked(message_queue& q, plat_msg* out, plat_hwnd filter, bool remove,
                 clock::time_point now) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!matches(filter, it->hwnd)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  // The quit message waits until nothing at all is posted, even messages the filter skips, and the
  // filter does not apply to it.
  if (q.quit && q.posted.empty()) {
    *out =
        plat_msg{nullptr, PLAT_WM_QUIT, static_cast<uintptr_t>(q.quit_code), 0, plat_tick_count()};
    if (remove) q.quit = false;
    return true;
  }
  timer_row* earliest = nullptr;
  for (auto& t : q.timers)
    if (t.due <= now && matches(filter, t.hwnd) && (earliest == nullptr || t.due < earliest->due))
      earliest = &t;
  if (earliest != nullptr) {
    *out = plat_msg{earliest->hwnd, PLAT_WM_TIMER, earliest->id, 0, plat_tick_count()};
    // The next due time counts from now, not from the missed one. With interval 100 and due 1000,
    // a timer taken at 1250 is next due at 1350, so a late timer fires once rather than once per
    // missed interval.
    if (remove) earliest->due = now + std::chrono::milliseconds(earliest->interval);
    return true;
  }
  return false;
}

// The earliest due time of any timer, whatever its window. No timers gives no value, so a sleep
// then has no time limit.
std::optional<clock::time_point> next_timer_due(const message_queue& q) {
  std::optional<clock::time_point> due;
  for (const auto& t : q.timers)
    if (!due || t.due < *due) due = t.due;
  return due;
}

window_row* find_window(plat_hwnd hwnd) {
  auto it = tables().windows.find(window_key(hwnd));
  return it == tables().windows.end() ? nullptr : &it->second;
}

// Returns false so that callers can end with "return fail(...)".
bool fail(uint32_t error) {
  plat_set_last_error(error);
  return false;
}

// The test setting QUILL_SCAN_TEST_FAIL_POST lists message numbers, separated by commas, whose
// posts fail as a post into a full queue does; read once. The product never sets it.
bool post_refused_for_tests(uint32_t message) {
  // Parses once, at the first call: "5,7" gives {5, 7}, "5;7" gives {5}, and an unset variable
  // gives an empty list, so nothing is refused.
  static const std::vector<uint32_t> refused = [] {
    std::vector<uint32_t> numbers;
    const char* text = std::getenv("QUILL_SCAN_TEST_FAIL_POST");
    for (const char* at = text; at != nullptr;) {
      char* end = nullptr;
      unsigned long value = std::strtoul(at, &end, 10);
      if (end == at) break;
      numbers.push_back(static_cast<uint32_t>(value));
      if (*end != ',') break;
      at = end + 1;
    }
    return numbers;
  }();
  return !refused.empty() && std::find(refused.begin(), refused.end(), message) != refused.end();
}

}  // namespace

namespace plat_kernel {

// Any posted message or a pending quit counts, whatever its window. next_due is written only when
// the result is false; otherwise the caller's value is left as it was.
bool current_queue_has_input(clock::time_point now, std::optional<clock::time_point>& next_due) {
  message_queue& q = current_queue();
  if (!q.posted.empty() || q.quit) return true;
  for (const auto& t : q.timers)
    if (t.due <= now) return true;
  next_due = next_timer_due(q);
  return false;
}

// A null pointer clears the sleeper, so posts stop waking this thread.
void set_current_queue_sleeper(const waiter_ptr& w) { current_queue().sleeper = w; }

}  // namespace plat_kernel

// A duplicate name, in any case, fails with PLAT_ERR_CLASS_ALREADY_EXISTS. The result 0 signals
// any failure.
uint16_t plat_register_class(const plat_window_class* window_class) {
  if (window_class == nullptr || window_class->name == nullptr || window_class->name[0] == '\0' ||
      window_class->proc == nullptr) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return 0;
  }
  guard lock(lock_mutex());
  auto [it, added] = tables().classes.emplace(lower(window_class->name), window_class->proc);
  if (!added) {
    lock.unlock();
    fail(PLAT_ERR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return tables().next_atom++;
}

bool plat_unregister_class(const char* name) {
  if (name == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  guard lock(lock_mutex());
  if (tables().classes.erase(lower(name)) == 0) {
    lock.unlock();
    return fail(PLAT_ERR_CLASS_DOES_NOT_EXIST);
  }
  return true;
}

// The class and the parent are checked, and the row is added, under one hold of the lock.
// WM_CREATE then runs without the lock; its params pointer is valid only during that call.
plat_hwnd plat_create_window(const char* class_name, const char* title, uint32_t style, int x,
                             int y, int width, int height, plat_hwnd parent, void* create_param) {
  if (class_name == nullptr) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  plat_hwnd hwnd;
  plat_window_proc proc;
  {
    guard lock(lock_mutex());
    auto& t = tables();
    auto cls = t.classes.find(lower(class_name));
    if (cls == t.classes.end()) {
      lock.unlock();
      fail(PLAT_ERR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    // find_window ignores destroying, so a window in the middle of WM_DESTROY is still accepted as
    // a parent.
    if (parent != nullptr && find_window(parent) == nullptr) {
      lock.unlock();
      fail(PLAT_ERR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    proc = cls->second;
    // The creating thread gets a queue now, because posts and window timers fail when the window's
    // thread has none.
    current_queue();
    hwnd = reinterpret_cast<plat_hwnd>(t.next_window);
    t.next_window += 4;
    t.windows[window_key(hwnd)] = window_row{proc, plat_current_thread_id(), false};
  }
  plat_create_params params{create_param, parent, class_name, title, style, x, y, width, height};
  if (proc(hwnd, PLAT_WM_CREATE, 0, reinterpret_cast<intptr_t>(&params)) == -1) {
    // The procedure refused the window: it is destroyed again, keeping the procedure's error.
    uint32_t error = plat_last_error();
    // The procedure may already have destroyed the window during WM_CREATE; then only its error is
    // kept.
    if (plat_is_window(hwnd)) plat_destroy_window(hwnd);
    plat_set_last_error(error);
    return nullptr;
  }
  return hwnd;
}

bool plat_destroy_window(plat_hwnd hwnd) {
  plat_window_proc proc;
  {
    guard lock(lock_mutex());
    window_row* w = find_window(hwnd);
    if (w == nullptr || w->destroying) {
      lock.unlock();
      return fail(PLAT_ERR_INVALID_WINDOW_HANDLE);
    }
    // Only the owning thread may destroy a window.
    if (w->thread_id != plat_current_thread_id()) {
      lock.unlock();
      return fail(PLAT_ERR_ACCESS_DENIED);
    }
    // Marking the row before calling the procedure makes a nested destroy from inside WM_DESTROY
    // fail instead of running twice.
    w->destroying = true;
    proc = w->proc;
  }
  proc(hwnd, PLAT_WM_DESTROY, 0, 0);
  {
    guard lock(lock_mutex());
    // The window's timers leave the calling thread's queue, which is the window's own, since only
    // the owner gets here. Messages already posted for the window stay queued, and dispatching
    // them later fails.
    tables().windows.erase(window_key(hwnd));
    std::erase_if(current_queue().timers, [&](const timer_row& t) { return t.hwnd == hwnd; });
  }
  return true;
}

bool plat_is_window(plat_hwnd hwnd) {
  guard lock(lock_mutex());
  window_row* w = find_window(hwnd);
  return w != nullptr && !w->destroying;
}

uint32_t plat_window_thread_id(plat_hwnd hwnd) {
  guard lock(lock_mutex());
  window_row* w = find_window(hwnd);
  // Gives 0 for an unknown handle; a window being destroyed still reports its thread.
  return w == nullptr ? 0 : w->thread_id;
}

intptr_t plat_default_window_proc(plat_hwnd hwnd, uint32_t message, uintptr_t, intptr_t) {
  // WM_CLOSE destroys the window; every other message is answered with 0.
  if (message == PLAT_WM_CLOSE) plat_destroy_window(hwnd);
  return 0;
}

// The target thread must already have a queue, made by its first peek, get, self-post, timer or
// window; otherwise this fails with PLAT_ERR_INVALID_THREAD_ID. The message carries no window.
bool plat_post_thread_message(uint32_t thread_id, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
  if (post_refused_for_tests(message)) return fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
  // Declared before the guard, so the sleeper is woken after the lock is let go, even on the early
  // returns.
  wake_list wakes;
  {
    guard lock(lock_mutex());
    auto it = tables().queues.find(thread_id);
    if (it == tables().queues.end()) {
      lock.unlock();
      return fail(PLAT_ERR_INVALID_THREAD_ID);
    }
    if (!post_locked(*it->second, nullptr, message, wparam, lparam, wakes)) {
      lock.unlock();
      return fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
    }
  }
  return true;
}

bool plat_post_message(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (post_refused_for_tests(message)) return fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
  wake_list wakes;
  {
    guard lock(lock_mutex());
    // A null window posts a thread message to the calling thread's own queue.
    if (hwnd == nullptr) {
      // A thread that posts to itself has a queue from then on, as it does once it peeks.
      if (!post_locked(current_queue(), nullptr, message, wparam, lparam, wakes)) {
        lock.unlock();
        return fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
      }
      return true;
    }
    window_row* w = find_window(hwnd);
    if (w == nullptr) {
      lock.unlock();
      return fail(PLAT_ERR_INVALID_WINDOW_HANDLE);
    }
    auto it = tables().queues.find(w->thread_id);
    // A known window whose thread has no queue is reported as out of memory, the same as a failed
    // append.
    if (it == tables().queues.end() ||
        !post_locked(*it->second, hwnd, message, wparam, lparam, wakes)) {
      lock.unlock();
      return fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
    }
  }
  return true;
}

void plat_post_quit_message(int exit_code) {
  // No wake is needed: the flag is on the calling thread's own queue, which only this thread
  // reads.
  guard lock(lock_mutex());
  message_queue& q = current_queue();
  q.quit = true;
  q.quit_code = exit_code;
}

// Posts one copy per live window, so a thread with three windows gets three, each with its own
// handle. Failed appends are skipped, and the result counts only the successful ones.
size_t plat_post_to_every_window(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  size_t reached = 0;
  wake_list wakes;
  {
    guard lock(lock_mutex());
    auto& t = tables();
    for (auto& [key, w] : t.windows) {
      auto q = t.queues.find(w.thread_id);
      if (w.destroying || q == t.queues.end()) continue;
      if (post_locked(*q->second, reinterpret_cast<plat_hwnd>(key), message, wparam, lparam, wakes))
        reached++;
    }
  }
  return reached;
}

bool plat_peek_message(plat_msg* msg, plat_hwnd filter, bool remove) {
  if (msg == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  guard lock(lock_mutex());
  // Never waits, and makes the calling thread's queue when it has none.
  return peek_locked(current_queue(), msg, filter, remove, clock::now());
}

// Returns 0 for the quit message, 1 for any other, and -1 with PLAT_ERR_INVALID_PARAMETER for a
// null msg. The queue is peeked again after every wake, since wakes can be spurious, and each
// sleep ends no later than the next timer's due time.
int plat_get_message(plat_msg* msg, plat_hwnd filter) {
  if (msg == nullptr) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return -1;
  }
  const waiter_ptr& me = current_waiter();
  guard lock(lock_mutex());
  message_queue& q = current_queue();
  bool listed = false;
  while (!peek_locked(q, msg, filter, true, clock::now())) {
    // The sleeper is set under the same hold of the lock as the failed peek, so a post in between
    // still finds it to wake.
    q.sleeper = me;
    listed = true;
    sleep(lock, me, next_timer_due(q));
  }
  // Cleared only when this call set it, so later posts stop waking a thread that is no longer
  // asleep.
  if (listed) q.sleeper = nullptr;
  return msg->message == PLAT_WM_QUIT ? 0 : 1;
}

intptr_t plat_dispatch_message(const plat_msg* msg) {
  // Thread messages (no window) are not dispatched; 0 is returned and the last error is left
  // alone.
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  plat_window_proc proc;
  {
    guard lock(lock_mutex());
    window_row* w = find_window(msg->hwnd);
    if (w == nullptr) {
      lock.unlock();
      fail(PLAT_ERR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    proc = w->proc;
  }
  // The procedure runs without the lock, so it can call back into these functions.
  return proc(msg->hwnd, msg->message, msg->wparam, msg->lparam);
}

// A window timer goes on the window's thread's queue and keeps the caller's id, 0 included. A
// thread timer keeps its id only when the calling thread already has a thread timer with that id;
// otherwise it takes the shared counter's next value (id 0 or an unknown 42 gives, say, 3), so
// callers must use the returned id.
uintptr_t plat_set_timer(plat_hwnd hwnd, uintptr_t id, uint32_t interval_ms) {
  const uint32_t interval = std::max(interval_ms, k_minimum_timer_interval);
  wake_list wakes;
  {
    guard lock(lock_mutex());
    auto& t = tables();
    message_queue* q;
    if (hwnd != nullptr) {
      window_row* w = find_window(hwnd);
      auto it = w == nullptr ? t.queues.end() : t.queues.find(w->thread_id);
      if (it == t.queues.end()) {
        lock.unlock();
        fail(PLAT_ERR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      q = it->second.get();
    } else {
      q = &current_queue();
      bool existing =
          id != 0 && std::any_of(q->timers.begin(), q->timers.end(), [&](const timer_row& r) {
            return r.hwnd == nullptr && r.id == id;
          });
      if (!existing) id = t.next_thread_timer++;
    }
    // Setting an existing timer again restarts it: the new interval counts from now.
    const clock::time_point due = clock::now() + std::chrono::milliseconds(interval);
    auto row = std::find_if(q->timers.begin(), q->timers.end(),
                            [&](const timer_row& r) { return r.hwnd == hwnd && r.id == id; });
    if (row != q->timers.end())
      *row = timer_row{hwnd, id, interval, due};
    else
      q->timers.push_back(timer_row{hwnd, id, interval, due});
    // A thread sleeping on this queue must learn of the new, possibly earlier, due time.
    wakes.add(q->sleeper);
  }
  return id;
}

// A window's timer can be killed from any thread; a thread timer only from its own thread. An
// unknown window or timer fails with PLAT_ERR_INVALID_PARAMETER.
bool plat_kill_timer(plat_hwnd hwnd, uintptr_t id) {
  guard lock(lock_mutex());
  auto& t = tables();
  message_queue* q = nullptr;
  if (hwnd != nullptr) {
    window_row* w = find_window(hwnd);
    auto it = w == nullptr ? t.queues.end() : t.queues.find(w->thread_id);
    if (it != t.queues.end()) q = it->second.get();
  } else {
    q = &current_queue();
  }
  if (q == nullptr || std::erase_if(q->timers, [&](const timer_row& r) {
                        return r.hwnd == hwnd && r.id == id;
                      }) == 0) {
    lock.unlock();
    return fail(PLAT_ERR_INVALID_PARAMETER);
  }
  return true;
}
