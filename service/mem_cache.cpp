/*
 * Hands out zeroed pieces carved in order from a chain of malloc'd blocks, each block a header
 * followed by its data area. A piece is taken from the first block with enough room, and a new
 * block is appended when none has room. Pieces are never freed one by one; mem_cache_free releases
 * every block at once.
 */
#include "service/mem_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Largest piece we accept, so that alignment and 16-byte rounding cannot wrap 32 bits.
constexpr size_t k_max_piece = UINT32_MAX - 64;

// The data area starts right after the header, in the same allocation.
uint8_t* block_data(mem_cache_block* block) { return reinterpret_cast<uint8_t*>(block + 1); }

}  // namespace

mem_cache* mem_cache_create(uint32_t first_block_size, uint32_t later_block_size, int alignment) {
  if (first_block_size == 0 || later_block_size == 0 || alignment < 0) return nullptr;
  // Alignment 0 or 1 means no rounding; e.g. 8 gives align_mask 7, so a request of 13 bytes
  // becomes 16.
  if (alignment > 1 && (alignment & 1) != 0) return nullptr;
  auto* cache = static_cast<mem_cache*>(std::calloc(1, sizeof(mem_cache)));
  if (cache == nullptr) return nullptr;
  cache->first_block_size = first_block_size;
  cache->later_block_size = later_block_size;
  cache->align_mask = alignment > 1 ? static_cast<uint32_t>(alignment - 1) : 0;
  return cache;
}

// Appends a block whose data area holds at least size bytes.
static mem_cache_block* mem_cache_new_block(mem_cache* cache, uint32_t size) {
  uint32_t block_size =
      cache->first_block == nullptr ? cache->first_block_size : cache->later_block_size;
  // The first block takes first_block_size, and later ones take later_block_size unless the
  // request is bigger. E.g. later 4096 and size 5000 give 5000, rounded to 5008.
  uint64_t data_size = std::max(size, block_size);
  data_size = (data_size + 15) & ~uint64_t{15};
  if (data_size > k_max_piece) return nullptr;
  auto* block = static_cast<mem_cache_block*>(std::malloc(sizeof(mem_cache_block) + data_size));
  if (block == nullptr) return nullptr;
  block->next = nullptr;
  block->free_bytes = static_cast<uint32_t>(data_size);
  block->next_free = block_data(block);
  if (cache->last_block != nullptr)
    cache->last_block->next = block;
  else
    cache->first_block = block;
  cache->last_block = block;
  return block;
}

static void* mem_cache_take(mem_cache_block* block, uint32_t size) {
  uint8_t* piece = block->next_free;
  // Each piece is zero-filled when it is taken.
  std::memset(piece, 0, size);
  block->next_free += size;
  block->free_bytes -= size;
  return piece;
}

void* mem_cache_alloc(mem_cache* cache, size_t size) {
  if (cache == nullptr || size == 0 || size > k_max_piece) return nullptr;
  uint32_t want = static_cast<uint32_t>(size);
  if (cache->align_mask != 0) want = (want + cache->align_mask) & ~cache->align_mask;
  mem_cache_block* block = cache->first_block;
  // A block with exactly the size left is passed over, as the chain has always done.
  while (block != nullptr && block->free_bytes <= want) block = block->next;
  if (block == nullptr) block = mem_cache_new_block(cache, want);
  if (block == nullptr) return nullptr;
  return mem_cache_take(block, want);
}

char* mem_cache_strdup(mem_cache* cache, const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(mem_cache_alloc(cache, length + 1));
  // Only the characters are copied; the zero-filled piece already supplies the terminator.
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

uint32_t* mem_cache_resize_array(mem_cache* cache, uint32_t* old_array, uint32_t old_count,
                                 uint32_t new_count) {
  if (cache == nullptr || old_array == nullptr || old_count == 0 || new_count == 0) return nullptr;
  // Any other count gets a fresh array. The old one stays allocated in the cache until
  // mem_cache_free.
  if (old_count == new_count) return old_array;
  auto* array =
      static_cast<uint32_t*>(mem_cache_alloc(cache, size_t{new_count} * sizeof(uint32_t)));
  if (array != nullptr)
    std::memcpy(array, old_array, size_t{std::min(old_count, new_count)} * sizeof(uint32_t));
  return array;
}

void mem_cache_free(mem_cache* cache) {
  if (cache == nullptr) return;
  mem_cache_block* block = cache->first_block;
  while (block != nullptr) {
    mem_cache_block* next = block->next;
    // Every piece handed out from this block becomes invalid here.
    std::free(block);
    block = next;
  }
  std::free(cache);
}
