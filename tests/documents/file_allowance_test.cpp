// What the pages of one file may take in the store: each byte of the file once, and three times
// max(its size, 1 MiB) beyond, each page with its record.
#include "documents/file_allowance.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t k_mib = uint64_t{1} << 20;
constexpr uint64_t k_frame = FILE_ALLOWANCE_PAGE_FRAME;

// A page brings room for the bytes that no page before it named, and takes from the allowance what
// it names again; a page's record counts with it; pages stored before a resume count as taken.
TEST(FileAllowance, APageBringsRoomForWhatItNamesFirst) {
  file_allowance file(10 * k_mib);
  EXPECT_EQ(file.beyond(), 30 * k_mib);
  const std::vector<byte_range> first{{8, 1008}, {2000, 2100}};
  EXPECT_EQ(file.fresh(first), 1100u);
  EXPECT_EQ(file.repeated(first), 0u);
  EXPECT_EQ(file.room(first), 30 * k_mib + 1100 - k_frame);
  file.take(1200);
  file.name(first);
  // The same bytes again, and 50 of its own.
  const std::vector<byte_range> again{{8, 1008}, {5000, 5050}};
  EXPECT_EQ(file.repeated(again), 1000u);
  EXPECT_EQ(file.fresh(again), 50u);
  EXPECT_EQ(file.room(again), 30 * k_mib + 1100 + 50 - (1200 + k_frame) - k_frame);
  // A small file has 1 MiB to its size at the least. Once pages before took the allowance, a page
  // has what it brings, less its record; once they took more, nothing.
  file_allowance small(1000);
  EXPECT_EQ(small.beyond(), 3 * k_mib);
  small.count_stored(2, 3 * k_mib - 2 * k_frame);
  EXPECT_EQ(small.taken(), 3 * k_mib);
  EXPECT_EQ(small.room(first), 1100 - k_frame);
  small.count_stored(1, 1100);
  EXPECT_EQ(small.room(first), 0u);
}

// Whatever pages name and take within what room() allows, the pages take no more than four times
// max(the file's size, 1 MiB): the bytes named once and the allowance beyond.
TEST(FileAllowance, PagesThatFitStayWithinFourTimesTheFile) {
  constexpr uint64_t k_size = 300000;
  file_allowance file(k_size);
  uint64_t stored = 0;
  for (uint64_t page = 0; page < 2000; ++page) {
    // Each page names the same 100000 bytes and 150 of its own, and takes what is left if less
    // than 150000 bytes.
    const std::vector<byte_range> runs{{8, 100008}, {100008 + page * 150, 100158 + page * 150}};
    const uint64_t room = file.room(runs);
    if (room > 0) {
      const uint64_t bytes = std::min<uint64_t>(room, 150000);
      file.take(bytes);
      stored += bytes + k_frame;
    }
    file.name(runs);
  }
  EXPECT_EQ(stored, file.taken());
  EXPECT_LE(stored, 4 * std::max<uint64_t>(k_size, k_mib));
  EXPECT_GT(stored, 3 * std::max<uint64_t>(k_size, k_mib));
}

}  // namespace
