/*
 * Keeps one file's store budget: named_ holds the byte ranges pages named, taken_ what stored
 * pages took with their records, and room() weighs both against beyond_.
 */
#include "documents/file_allowance.h"

#include <algorithm>
#include <vector>

file_allowance::file_allowance(uint64_t file_size)
    : beyond_(FILE_ALLOWANCE_TIMES * std::max(file_size, FILE_ALLOWANCE_LEAST)) {}

void file_allowance::count_stored(uint64_t pages, uint64_t bytes) {
  taken_ += bytes + pages * FILE_ALLOWANCE_PAGE_FRAME;
}

uint64_t file_allowance::repeated(std::span<const byte_range> runs) const {
  return named_.overlap_bytes(runs);
}

uint64_t file_allowance::fresh(std::span<const byte_range> runs) const {
  // Merged first so that runs overlapping one another count their shared bytes once.
  std::vector<byte_range> merged(runs.begin(), runs.end());
  merge_byte_ranges(merged);
  uint64_t total = 0;
  for (const byte_range& r : merged) total += r.to - r.from;
  return total - std::min(total, named_.overlap_bytes(merged));
}

uint64_t file_allowance::room(std::span<const byte_range> runs) const {
  // A page gets the allowance, every byte named so far and its own fresh bytes, less what pages
  // took and its own record.
  const uint64_t may = beyond_ + named_.bytes() + fresh(runs);
  const uint64_t used = taken_ + FILE_ALLOWANCE_PAGE_FRAME;
  return may > used ? may - used : 0;
}

void file_allowance::take(uint64_t bytes) { taken_ += bytes + FILE_ALLOWANCE_PAGE_FRAME; }

void file_allowance::name(std::span<const byte_range> runs) { named_.add(runs); }
