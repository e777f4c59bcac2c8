/*
 * Keeps one process-wide table that maps opaque handles to zero-filled blocks from calloc, every
 * access under its mutex. Allocation stores a row with the block, the size asked and a lock count;
 * lock and unlock step that count, free drops the row whatever the count, and size and live count
 * only read the table. Handles come from a counter that starts at 0x100000 and steps by 8, never
 * from the blocks' own addresses.
 */
#include "platform/global_memory.h"

#include "platform/error_text.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct block_row {
  void* data;
  size_t size;
  // Lock calls not yet matched by an unlock; free does not look at it.
  uint32_t locks;
};

struct block_table {
  std::mutex mutex;
  std::unordered_map<plat_hglobal, block_row> blocks;
  // Only ever grows, so a freed handle's value is not handed out again.
  uintptr_t next = 0x100000;
};

block_table& table() {
  // Allocated once and never deleted, so calls made while other statics are being destroyed still
  // find it.
  static block_table* t = new block_table;
  return *t;
}

}  // namespace

plat_hglobal plat_global_alloc(size_t bytes) {
  // A request of 0 bytes reserves 1 but records size 0, so plat_global_size still reports 0.
  void* data = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (data == nullptr) {
    plat_set_last_error(PLAT_ERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& t = table();
  try {
    std::lock_guard lock(t.mutex);
    // Handles are distinct from addresses, so that code handing a handle where an address is due
    // fails at once.
    auto handle = reinterpret_cast<plat_hglobal>(t.next);
    t.next += 8;
    t.blocks.emplace(handle, block_row{data, bytes, 0});
    return handle;
  } catch (const std::bad_alloc&) {
    std::free(data);
    plat_set_last_error(PLAT_ERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

void* plat_global_lock(plat_hglobal block) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(block);
  if (it == t.blocks.end()) {
    plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
    return nullptr;
  }
  it->second.locks++;
  return it->second.data;
}

bool plat_global_unlock(plat_hglobal block) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(block);
  // Unlock with a count of 0 fails as not locked rather than wrapping the counter.
  if (it == t.blocks.end() || it->second.locks == 0) {
    plat_set_last_error(it == t.blocks.end() ? PLAT_ERR_INVALID_HANDLE : PLAT_ERR_NOT_LOCKED);
    return false;
  }
  it->second.locks--;
  return true;
}

bool plat_global_free(plat_hglobal block) {
  void* data;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.blocks.find(block);
    if (it == t.blocks.end()) {
      plat_set_last_error(PLAT_ERR_INVALID_HANDLE);
      return false;
    }
    data = it->second.data;
    t.blocks.erase(it);
  }
  // The memory is released after the mutex is let go; the row is already gone, so no other call
  // can reach it.
  std::free(data);
  return true;
}

size_t plat_global_size(plat_hglobal block) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.blocks.find(block);
  return it == t.blocks.end() ? 0 : it->second.size;
}

size_t plat_global_live_count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.blocks.size();
}
