// A road's resident peak against the price the service gave it: what the process's peak may rise
// by for work priced at so many bytes, asserted in the Release build (tests/documents/
// resident_peak.h). A test program of large pages links peak_within_price.cpp, which sets how a
// sanitized build gives its memory back.
#pragma once

#include <cstdint>

// What the process's own bookkeeping may add to a peak whatever the work (the allocator's regions,
// a thread's stack), and what the kernel's count of resident pages may be off by: it is kept per
// processor and summed late.
inline constexpr long long PEAK_PROCESS_SLACK = 8LL << 20;

// The most the peak may rise by for work priced at `price` bytes.
inline long long peak_bound(uint64_t price) {
  return static_cast<long long>(price) + PEAK_PROCESS_SLACK;
}
