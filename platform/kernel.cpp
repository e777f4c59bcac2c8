#include "platform/kernel.h"

#include "platform/error_text.h"
#include "platform/threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <new>
#include <thread>
#include <vector>

namespace plat_kernel {
namespace {

// Threads sleeping on an object whose state other processes change. Lock held.
std::vector<waiter_ptr>& shared_sleepers() {
  static std::vector<waiter_ptr>* list = new std::vector<waiter_ptr>;  // lives past teardown
  return *list;
}

void remove_one(std::vector<waiter_ptr>& list, const waiter_ptr& w) {
  auto it = std::find(list.begin(), list.end(), w);
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}

uint32_t* futex_word(waiter& w) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&w.word);
}

// How long a thread about to sleep first watches its word: a hand-off between two threads of
// the service (listener, processor, TWAIN thread) usually comes within this, and catching it
// saves both sides the system calls and the switch to and from the sleeping thread.
constexpr auto k_spin_before_sleep = std::chrono::microseconds(80);

bool several_processors() {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches the word for a moment; true when it was woken meanwhile.
bool spin_for_wake(waiter& w, std::optional<clock::time_point> until) {
  if (!several_processors()) return false;
  clock::time_point end = clock::now() + k_spin_before_sleep;
  if (until && *until < end) end = *until;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (w.word.load(std::memory_order_acquire) != waiter::waiting) return true;
      cpu_relax();
    }
    if (clock::now() >= end) return false;
  }
}

// Sleeps while the word says asleep, until an absolute time of the steady clock
// (CLOCK_MONOTONIC).
void futex_sleep(waiter& w, std::optional<clock::time_point> until) {
  timespec at{};
  timespec* limit = nullptr;
  if (until) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch());
    if (ns.count() < 0) ns = std::chrono::nanoseconds(0);
    at.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    limit = &at;
  }
  // Returns at once when the word no longer says asleep; EINTR and time-outs end the sleep too.
  syscall(SYS_futex, futex_word(w), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, waiter::asleep, limit,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(waiter& w) {
  syscall(SYS_futex, futex_word(w), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

// A handle value carries its slot and a generation, so a closed handle that is used again is
// refused instead of reaching whatever took its slot. Values are multiples of 4, never 0.
struct slot {
  std::shared_ptr<object> obj;
  uint32_t generation = 0;
};

constexpr uintptr_t k_slot_bits = 20;
constexpr uintptr_t k_slot_mask = (uintptr_t{1} << k_slot_bits) - 1;

std::vector<slot>& slots() {
  static std::vector<slot>* table = new std::vector<slot>;
  return *table;
}

std::vector<uint32_t>& free_slots() {
  static std::vector<uint32_t>* list = new std::vector<uint32_t>;
  return *list;
}

plat_handle encode(uint32_t index, uint32_t generation) {
  uintptr_t value = ((uintptr_t{generation & 0xFFFFu} << k_slot_bits) | (index + 1)) << 2;
  return reinterpret_cast<plat_handle>(value);
}

slot* decode(plat_handle handle) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || (value & 3) != 0) return nullptr;
  value >>= 2;
  uintptr_t index = (value & k_slot_mask);
  uint32_t generation = static_cast<uint32_t>(value >> k_slot_bits);
  if (index == 0 || index > slots().size()) return nullptr;
  slot& s = slots()[index - 1];
  if (!s.obj || (s.generation & 0xFFFFu) != generation) return nullptr;
  return &s;
}

}  // namespace

kernel_mutex::kernel_mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

kernel_mutex::~kernel_mutex() { pthread_mutex_destroy(&m_); }

void kernel_mutex::lock() { pthread_mutex_lock(&m_); }

bool kernel_mutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

void kernel_mutex::unlock() { pthread_mutex_unlock(&m_); }

kernel_mutex& lock_mutex() {
  static kernel_mutex* m = new kernel_mutex;  // lives past static teardown
  return *m;
}

const waiter_ptr& current_waiter() {
  thread_local waiter_ptr me = std::make_shared<waiter>();
  return me;
}

uint32_t object::set_state(bool) { return PLAT_ERR_INVALID_HANDLE; }

void wake_list::add(const waiter_ptr& w) {
  // Only a waiter already asleep in the system needs a system call; one still watching its word
  // sees the change by itself.
  if (w && w->word.exchange(waiter::woken) == waiter::asleep) woken_.push_back(w);
}

void wake_list::add(const object& obj) {
  for (const waiter_ptr& w : obj.sleepers) add(w);
  if (obj.shared_between_processes()) add_shared_sleepers();
}

void wake_list::add_shared_sleepers() {
  for (const waiter_ptr& w : shared_sleepers()) add(w);
}

void wake_list::flush() {
  for (const waiter_ptr& w : woken_) futex_wake(*w);
  woken_.clear();
}

void sleep(guard& lock, const waiter_ptr& me, std::optional<clock::time_point> wake) {
  // Set under the lock: a change made after this (also under the lock) marks the waiter woken,
  // and then it does not sleep.
  me->word.store(waiter::waiting);
  lock.unlock();
  uint32_t expected = waiter::waiting;
  if (!spin_for_wake(*me, wake) && me->word.compare_exchange_strong(expected, waiter::asleep))
    futex_sleep(*me, wake);
  lock.lock();
}

plat_handle insert(std::shared_ptr<object> obj) {
  auto& table = slots();
  uint32_t index;
  if (!free_slots().empty()) {
    index = free_slots().back();
    free_slots().pop_back();
  } else {
    if (table.size() >= k_slot_mask) return nullptr;
    table.emplace_back();
    index = static_cast<uint32_t>(table.size() - 1);
  }
  slot& s = table[index];
  s.obj = std::move(obj);
  s.generation++;
  return encode(index, s.generation);
}

std::shared_ptr<object> lookup(plat_handle handle) {
  slot* s = decode(handle);
  return s ? s->obj : nullptr;
}

std::shared_ptr<object> remove(plat_handle handle) {
  slot* s = decode(handle);
  if (s == nullptr) return nullptr;
  std::shared_ptr<object> obj = std::move(s->obj);
  s->obj.reset();
  free_slots().push_back(static_cast<uint32_t>(s - slots().data()));
  return obj;
}

plat_handle create_handle(std::shared_ptr<object> obj) {
  plat_handle handle = nullptr;
  try {
    guard lock(lock_mutex());
    handle = insert(std::move(obj));
  } catch (const std::bad_alloc&) {
    handle = nullptr;
  }
  if (handle == nullptr) plat_set_last_error(PLAT_ERR_NO_SYSTEM_RESOURCES);
  return handle;
}

uint32_t wait_any(std::span<const plat_handle> handles, uint32_t timeout_ms, bool with_queue) {
  if (handles.size() > PLAT_MAXIMUM_WAIT_OBJECTS ||
      (with_queue && handles.size() == PLAT_MAXIMUM_WAIT_OBJECTS)) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return PLAT_WAIT_FAILED;
  }
  const uint32_t me = plat_current_thread_id();
  const bool forever = timeout_ms == PLAT_INFINITE;
  const clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);

  const waiter_ptr& me_waiting = current_waiter();
  std::shared_ptr<object> objects[PLAT_MAXIMUM_WAIT_OBJECTS];
  guard lock(lock_mutex());
  for (size_t i = 0; i < handles.size(); i++) {
    objects[i] = lookup(handles[i]);
    if (!objects[i]) {
      plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
      return PLAT_WAIT_FAILED;
    }
  }
  bool listed = false;  // on the sleeper lists
  bool shared = false;  // also on the list of sleepers on objects of other processes
  uint32_t result;
  for (;;) {
    size_t i = 0;
    while (i < handles.size() && !objects[i]->signalled(me)) i++;
    if (i < handles.size()) {
      objects[i]->satisfy(me);
      result = PLAT_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      break;
    }
    const clock::time_point now = clock::now();
    std::optional<clock::time_point> wake;
    if (with_queue && current_queue_has_input(now, wake)) {
      result = PLAT_WAIT_OBJECT_0 + static_cast<uint32_t>(handles.size());
      break;
    }
    if (!forever) {
      if (now >= deadline) {
        result = PLAT_WAIT_TIMEOUT;
        break;
      }
      if (!wake || *wake > deadline) wake = deadline;
    }
    if (!listed) {
      for (size_t k = 0; k < handles.size(); k++) {
        objects[k]->sleepers.push_back(me_waiting);
        shared = shared || objects[k]->shared_between_processes();
      }
      if (shared) shared_sleepers().push_back(me_waiting);
      if (with_queue) set_current_queue_sleeper(me_waiting);
      listed = true;
    }
    sleep(lock, me_waiting, wake);
  }
  if (listed) {
    for (size_t k = 0; k < handles.size(); k++) remove_one(objects[k]->sleepers, me_waiting);
    if (shared) remove_one(shared_sleepers(), me_waiting);
    if (with_queue) set_current_queue_sleeper(nullptr);
  }
  return result;
}

}  // namespace plat_kernel
