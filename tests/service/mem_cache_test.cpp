/*
 * Checks the block cache through its C API: which creation arguments it accepts and the mask it
 * derives, how requests are placed in blocks, rounding for alignment, zero-filled pieces, refused
 * requests, and the strdup and array-resize helpers. Every cache here is held in a cache_ptr, so
 * mem_cache_free runs when the test scope ends. block_count walks the first_block/next chain to
 * see how many blocks a run of requests took. Tests build their caches with sizes 4096 and 1024,
 * and only the alignment varies.
 */
#include "service/mem_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Lets unique_ptr release a cache through mem_cache_free instead of delete.
struct cache_deleter {
  void operator()(mem_cache* cache) const { mem_cache_free(cache); }
};
using cache_ptr = std::unique_ptr<mem_cache, cache_deleter>;

cache_ptr request_cache(int alignment) {
  return cache_ptr(mem_cache_create(4096, 1024, alignment));
}

int block_count(const mem_cache* cache) {
  int n = 0;
  // Follows next from first_block, so a fresh cache counts zero because it owns no block yet.
  for (const mem_cache_block* b = cache->first_block; b != nullptr; b = b->next) ++n;
  return n;
}

// Alignment 0 or 1 gives mask 0 and alignment 8 gives mask 7. Alignment 3, a negative alignment
// and a zero size are each refused, and an accepted cache has no block until the first request.
TEST(MemCache, CreateRefusesBadArguments) {
  struct {
    uint32_t first, later;
    int alignment;
    bool ok;
    uint32_t mask;
  } rows[] = {
      {4096, 1024, 0, true, 0},  {4096, 1024, 1, true, 0},   {4096, 1024, 8, true, 7},
      {4096, 1024, 3, false, 0}, {4096, 1024, -8, false, 0}, {0, 1024, 8, false, 0},
      {4096, 0, 8, false, 0},
  };
  for (const auto& row : rows) {
    cache_ptr cache(mem_cache_create(row.first, row.later, row.alignment));
    // The alignment is streamed out so a failing row can be told apart.
    EXPECT_EQ(cache != nullptr, row.ok) << row.alignment;
    if (cache) {
      EXPECT_EQ(cache->align_mask, row.mask);
      EXPECT_EQ(cache->first_block, nullptr);
    }
  }
}

// A request of 5000 is larger than the 4096 first size, so it gets one block rounded up to 5008
// with 8 bytes left free.
TEST(MemCache, LargeFirstRequestGetsItsOwnRoundedBlock) {
  cache_ptr cache = request_cache(0);
  ASSERT_NE(mem_cache_alloc(cache.get(), 5000), nullptr);
  ASSERT_EQ(block_count(cache.get()), 1);
  EXPECT_EQ(cache->first_block->free_bytes, 8u);  // 5008-byte data area
  // A later large request also gets a block of its own size.
  ASSERT_NE(mem_cache_alloc(cache.get(), 3000), nullptr);
  // 3000 cannot fit in the 8 free bytes and is larger than 1024, so it gets a 3008-byte block
  // appended as last_block.
  EXPECT_EQ(block_count(cache.get()), 2);
  EXPECT_EQ(cache->last_block->free_bytes, 8u);  // 3008
}

// With alignment 8, a request of 1 uses 8 bytes and a request of 9 uses 16, so the next piece
// starts on an 8-byte boundary. With alignment 0, pieces are packed byte for byte.
TEST(MemCache, AlignmentRoundsPieceSizes) {
  struct {
    int alignment;
    size_t request;
    uint32_t taken;
  } rows[] = {
      {8, 1, 8}, {8, 9, 16}, {8, 16, 16}, {0, 1, 1}, {0, 9, 9},
  };
  for (const auto& row : rows) {
    cache_ptr cache = request_cache(row.alignment);
    auto* first = static_cast<uint8_t*>(mem_cache_alloc(cache.get(), row.request));
    auto* second = static_cast<uint8_t*>(mem_cache_alloc(cache.get(), 1));
    ASSERT_NE(first, nullptr);
    // The distance between the two pieces equals the bytes taken only because both pieces land in
    // the same first block.
    EXPECT_EQ(static_cast<uint32_t>(second - first), row.taken);
    if (row.alignment == 8) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
    }
  }
}

// After 4000 of the 4096 bytes are used, 96 are free. A request for exactly 96 is not placed there
// and opens a second block. A request for 95 fits and leaves 1, so a piece must be strictly
// smaller than the free bytes.
TEST(MemCache, BlockWithExactlyTheSizeLeftIsPassedOver) {
  cache_ptr cache = request_cache(0);
  ASSERT_NE(mem_cache_alloc(cache.get(), 4000), nullptr);
  ASSERT_EQ(cache->first_block->free_bytes, 96u);
  ASSERT_NE(mem_cache_alloc(cache.get(), 96), nullptr);
  EXPECT_EQ(block_count(cache.get()), 2);
  EXPECT_EQ(cache->first_block->free_bytes, 96u);
  // One byte less fits the first block.
  ASSERT_NE(mem_cache_alloc(cache.get(), 95), nullptr);
  EXPECT_EQ(block_count(cache.get()), 2);
  EXPECT_EQ(cache->first_block->free_bytes, 1u);
}

// Twenty 700-byte pieces span several blocks, and each piece must read as zeros even though
// earlier pieces were filled with 0xAB.
TEST(MemCache, PiecesAreZeroFilled) {
  cache_ptr cache = request_cache(8);
  for (int round = 0; round < 20; ++round) {
    auto* piece = static_cast<uint8_t*>(mem_cache_alloc(cache.get(), 700));
    ASSERT_NE(piece, nullptr);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(piece[i], 0) << i;
    std::memset(piece, 0xAB, 700);
  }
}

// A null cache, a zero size, SIZE_MAX and UINT32_MAX each return null, and a refused request
// leaves the cache able to serve later ones.
TEST(MemCache, RefusesNullZeroAndHugeRequests) {
  cache_ptr cache = request_cache(8);
  EXPECT_EQ(mem_cache_alloc(nullptr, 10), nullptr);
  EXPECT_EQ(mem_cache_alloc(cache.get(), 0), nullptr);
  EXPECT_EQ(mem_cache_alloc(cache.get(), SIZE_MAX), nullptr);
  EXPECT_EQ(mem_cache_alloc(cache.get(), UINT32_MAX), nullptr);
  // Still usable afterwards.
  EXPECT_NE(mem_cache_alloc(cache.get(), 10), nullptr);
}

TEST(MemCache, StrdupAndResizeArray) {
  cache_ptr cache = request_cache(8);
  char* copy = mem_cache_strdup(cache.get(), "profile");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "profile");
  // A null source string returns null.
  EXPECT_EQ(mem_cache_strdup(cache.get(), nullptr), nullptr);

  auto* words = static_cast<uint32_t*>(mem_cache_alloc(cache.get(), 3 * sizeof(uint32_t)));
  words[0] = 1;
  words[1] = 2;
  words[2] = 3;
  // Equal old and new counts return the input pointer itself.
  EXPECT_EQ(mem_cache_resize_array(cache.get(), words, 3, 3), words);
  uint32_t* grown = mem_cache_resize_array(cache.get(), words, 3, 5);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[2], 3u);
  // Growing keeps the old elements and zero-fills the new ones.
  EXPECT_EQ(grown[4], 0u);
  uint32_t* shrunk = mem_cache_resize_array(cache.get(), grown, 5, 2);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[1], 2u);
  EXPECT_EQ(words[2], 3u);  // the old array stays
  // A zero old count or a null array returns null.
  EXPECT_EQ(mem_cache_resize_array(cache.get(), words, 0, 2), nullptr);
  EXPECT_EQ(mem_cache_resize_array(cache.get(), nullptr, 3, 2), nullptr);
}

}  // namespace
