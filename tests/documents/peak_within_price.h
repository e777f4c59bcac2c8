// A road's resident peak against the price the service gave it: what the process's peak may rise
// by for work priced at so many bytes, in this build. Linked into a test program with
// peak_within_price.cpp, which also sets how its memory is given back (below).
#pragma once

#include <cstdint>

// The sanitizer keeps a shadow byte for every eight bytes the program touches, beside them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long long PEAK_SHADOW_EIGHTHS = 9;
#else
inline constexpr long long PEAK_SHADOW_EIGHTHS = 8;
#endif
// What the process's own bookkeeping may add to a peak whatever the work (the allocator's regions,
// a thread's stack).
inline constexpr long long PEAK_PROCESS_SLACK = 8LL << 20;

// The most the peak may rise by for work priced at `price` bytes.
inline long long peak_bound(uint64_t price) {
  return static_cast<long long>(price) * PEAK_SHADOW_EIGHTHS / 8 + PEAK_PROCESS_SLACK;
}

// Every large block mapped of its own and given back when freed (a Release build's allocator would
// otherwise take blocks of up to 32 MB from its heap once one was freed, and keep what they leave,
// which the next road's peak would count with what it holds). Under the sanitizer, freed memory
// goes back at once rather than into its quarantine, so that a peak is what is held at once (the
// program gives up finding late uses of freed memory for it): peak_within_price.cpp sets that for
// the whole program.
void give_large_blocks_back();
