/*
 * Keeps a sorted, merged record of a file's byte ranges and says how much of a new request it
 * already holds. Incoming ranges are cleaned by merge_byte_ranges: empty ones are dropped, the
 * rest sorted and joined. overlap_bytes then compares them with held_ by binary search. add merges
 * them into held_ in one pass, bound() coarsens the record, and bytes_ is recounted from what
 * remains, gaps included.
 */
#include "documents/byte_ranges.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

bool starts_before(const byte_range& a, const byte_range& b) { return a.from < b.from; }

// Ranges sorted by their start: those that overlap or touch become one, in place.
void join_sorted(std::vector<byte_range>& ranges) {
  size_t kept = 0;
  for (const byte_range& r : ranges) {
    // Touching ranges join too: [0,5) [5,8) [10,12) become [0,8) [10,12).
    if (kept > 0 && r.from <= ranges[kept - 1].to) {
      ranges[kept - 1].to = std::max(ranges[kept - 1].to, r.to);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
}

}  // namespace

void merge_byte_ranges(std::vector<byte_range>& ranges) {
  std::erase_if(ranges, [](const byte_range& r) { return r.to <= r.from; });
  std::sort(ranges.begin(), ranges.end(), starts_before);
  join_sorted(ranges);
}

uint64_t byte_ranges::overlap_bytes(std::span<const byte_range> ranges) const {
  std::vector<byte_range> asked(ranges.begin(), ranges.end());
  merge_byte_ranges(asked);
  uint64_t held = 0;
  for (const byte_range& r : asked) {
    // held_ is sorted and separate, so its ends rise too, and this finds the first held range
    // ending past r.from. With held [0,10) [20,30) and asked [5,25), 5 bytes come from each held
    // range, 10 in all.
    auto h = std::upper_bound(held_.begin(), held_.end(), r.from,
                              [](uint64_t at, const byte_range& one) { return at < one.to; });
    for (; h != held_.end() && h->from < r.to; ++h)
      held += std::min(h->to, r.to) - std::max(h->from, r.from);
  }
  return held;
}

void byte_ranges::add(std::span<const byte_range> ranges) {
  std::vector<byte_range> added(ranges.begin(), ranges.end());
  merge_byte_ranges(added);
  if (added.empty()) return;
  // Both are sorted: one pass merges them.
  std::vector<byte_range> all;
  all.reserve(held_.size() + added.size());
  std::merge(held_.begin(), held_.end(), added.begin(), added.end(), std::back_inserter(all),
             starts_before);
  join_sorted(all);
  held_ = std::move(all);
  bound();
  bytes_ = 0;
  for (const byte_range& h : held_) bytes_ += h.to - h.from;
}

void byte_ranges::bound() {
  while (held_.size() > most_) {
    // Each range at an odd place is joined to the one before it, with the bytes between them.
    size_t kept = 0;
    // Each pass halves the count, rounding up: 5 ranges with most_ 2 become 3, then 2.
    for (size_t i = 0; i < held_.size(); i += 2) {
      byte_range joined = held_[i];
      if (i + 1 < held_.size()) joined.to = held_[i + 1].to;
      held_[kept++] = joined;
    }
    held_.resize(kept);
  }
}
