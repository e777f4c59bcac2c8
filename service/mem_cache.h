// Per-request arena: zero-filled pieces carved front to back out of chained heap blocks and
// released only all together.
#pragma once

#include <cstddef>
#include <cstdint>

// One heap allocation: this header, then the data area (a multiple of 16 bytes).
struct alignas(16) mem_cache_block {
  mem_cache_block* next;
  uint32_t free_bytes;
  uint8_t* next_free;
};

struct mem_cache {
  uint32_t later_block_size;
  uint32_t first_block_size;
  uint32_t align_mask;
  mem_cache_block* first_block;
  mem_cache_block* last_block;
};

// Alignment 0 or 1 packs pieces byte by byte; a larger alignment must be even.
mem_cache* mem_cache_create(uint32_t first_block_size, uint32_t later_block_size, int alignment);
void* mem_cache_alloc(mem_cache* cache, size_t size);
char* mem_cache_strdup(mem_cache* cache, const char* text);
// Counts are in 32-bit words; the old array stays in place until the cache is freed.
uint32_t* mem_cache_resize_array(mem_cache* cache, uint32_t* old_array, uint32_t old_count,
                                 uint32_t new_count);
void mem_cache_free(mem_cache* cache);
