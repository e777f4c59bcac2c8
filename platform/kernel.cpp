#include "platform/kernel.h"

#include "platform/error_text.h"
#include "platform/threads.h"

#include <condition_variable>
#include <new>
#include <vector>

namespace plat_kernel {
namespace {

std::condition_variable& changed() {
  static std::condition_variable* cv = new std::condition_variable;  // lives past static teardown
  return *cv;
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

std::mutex& lock_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void notify_all() { changed().notify_all(); }

uint32_t object::set_state(bool) { return PLAT_ERR_INVALID_HANDLE; }

void wait_for_change(guard& lock, std::optional<clock::time_point> wake) {
  if (wake)
    changed().wait_until(lock, *wake);
  else
    changed().wait(lock);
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

  std::shared_ptr<object> objects[PLAT_MAXIMUM_WAIT_OBJECTS];
  guard lock(lock_mutex());
  for (size_t i = 0; i < handles.size(); i++) {
    objects[i] = lookup(handles[i]);
    if (!objects[i]) {
      plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
      return PLAT_WAIT_FAILED;
    }
  }
  for (;;) {
    for (size_t i = 0; i < handles.size(); i++) {
      if (objects[i]->signalled(me)) {
        objects[i]->satisfy(me);
        return PLAT_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      }
    }
    const clock::time_point now = clock::now();
    std::optional<clock::time_point> wake;
    if (with_queue && current_queue_has_input(now, wake))
      return PLAT_WAIT_OBJECT_0 + static_cast<uint32_t>(handles.size());
    if (!forever) {
      if (now >= deadline) return PLAT_WAIT_TIMEOUT;
      if (!wake || *wake > deadline) wake = deadline;
    }
    wait_for_change(lock, wake);
  }
}

}  // namespace plat_kernel
