// The record of the bytes of a file that its stored pages name: ranges merged, held within a bound,
// never holding less than was added, and what a page names of them counted byte by byte.
#include "documents/byte_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteRanges, RangesThatOverlapOrTouchBecomeOne) {
  std::vector<byte_range> ranges = {{40, 50}, {10, 20}, {20, 30}, {5, 5}, {45, 60}, {70, 71}};
  merge_byte_ranges(ranges);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].from, 10u);
  EXPECT_EQ(ranges[0].to, 30u);
  EXPECT_EQ(ranges[1].from, 40u);
  EXPECT_EQ(ranges[1].to, 60u);
  EXPECT_EQ(ranges[2].from, 70u);
  EXPECT_EQ(ranges[2].to, 71u);

  byte_ranges held;
  held.add(ranges);
  EXPECT_EQ(held.count(), 3u);
  EXPECT_EQ(held.bytes(), 20u + 20u + 1u);
  // What a probe names of what is held, each byte once.
  struct row {
    std::vector<byte_range> probe;
    uint64_t held;
  } rows[] = {{{{0, 10}}, 0},
              {{{5, 11}}, 1},
              {{{29, 31}}, 1},
              {{{30, 40}}, 0},
              {{{35, 41}}, 1},
              {{{60, 70}}, 0},
              {{{71, 99}}, 0},
              {{{70, 71}}, 1},
              {{{15, 15}}, 0},
              {{{0, 100}}, 41},
              {{{10, 20}, {15, 25}}, 15},
              {{{50, 75}, {0, 12}, {50, 55}}, 13}};
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.held) + " from " +
                 std::to_string(r.probe.front().from) + ".." + std::to_string(r.probe.front().to));
    EXPECT_EQ(held.overlap_bytes(r.probe), r.held);
  }
  // Added again, or joined by what lies between, nothing is counted twice.
  held.add(std::vector<byte_range>{{15, 45}, {10, 20}});
  EXPECT_EQ(held.count(), 2u);
  EXPECT_EQ(held.bytes(), 50u + 1u);
}

// Past its bound the record joins neighbours: it holds fewer ranges and more bytes, and every byte
// ever added is still held.
TEST(ByteRanges, TheRecordStaysWithinItsBoundAndHoldsEveryByteAdded) {
  constexpr size_t k_most = 8;
  byte_ranges held(k_most);
  std::vector<byte_range> added;
  for (uint64_t i = 0; i < 1000; ++i) {
    // Every range alone, far from the others, in an order that is not the file's.
    uint64_t at = (i * 7919 % 1000) * 100;
    added.push_back({at, at + 3});
    held.add(std::vector<byte_range>{added.back()});
    ASSERT_LE(held.count(), k_most);
  }
  uint64_t sum = 0;
  for (const byte_range& r : added) {
    EXPECT_EQ(held.overlap_bytes(std::vector<byte_range>{r}), r.to - r.from);
    sum += r.to - r.from;
  }
  EXPECT_GE(held.bytes(), sum);
  // Beyond everything added, nothing is held.
  EXPECT_EQ(held.overlap_bytes(std::vector<byte_range>{{100000, 200000}}), 0u);
}

}  // namespace
