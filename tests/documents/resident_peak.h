// The process's peak resident memory from a point on: set back to what is resident when made
// (Linux's clear_refs), read as the rise since. Tests show by it that work held nothing large.
//
// What a program holds resident is a verdict in the Release build only, whose allocator is the
// product's: under AddressSanitizer every block carries red zones and a shadow, in size classes of
// the sanitizer's own, and what that comes to differs from machine to machine. The sanitized build
// still does the work and checks its answers, and prints its figures; .ci/run runs every test that
// asserts one in the Release build too (the tests labelled "release").
#pragma once

#include <malloc.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define RESIDENT_MEMORY_ASSERTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RESIDENT_MEMORY_ASSERTED 0
#endif
#endif
#ifndef RESIDENT_MEMORY_ASSERTED
#define RESIDENT_MEMORY_ASSERTED 1
#endif

// EXPECT_LE, EXPECT_LT and EXPECT_GE of what a program of this build holds resident (a peak, a
// rise, a growth): failures in the Release build, nothing under the sanitizer.
#define RESIDENT_VERDICT_            \
  switch (0)                         \
  case 0:                            \
  default:                           \
    if (!RESIDENT_MEMORY_ASSERTED) { \
    } else
#define EXPECT_RESIDENT_LE(held, bound) RESIDENT_VERDICT_ EXPECT_LE(held, bound)
#define EXPECT_RESIDENT_LT(held, bound) RESIDENT_VERDICT_ EXPECT_LT(held, bound)
#define EXPECT_RESIDENT_GE(held, bound) RESIDENT_VERDICT_ EXPECT_GE(held, bound)

// Makes this process's peaks count what its work holds, alike on every machine; called before the
// work whose peak is measured allocates anything. Memory comes in pages of the base size: where a
// kernel backs memory with huge pages (transparent huge pages "always", as many distributions set
// it), a byte touched holds the 2 MB around it, and the kernel fills ranges in later on its own.
// Every large block is mapped of its own and given back when freed: a Release build's allocator
// would otherwise take blocks of up to 32 MB from its heap once one was freed, and keep what they
// leave, which the next road's peak would count with what it holds.
inline void measure_resident_as_held() {
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#if RESIDENT_MEMORY_ASSERTED
  constexpr int k_mapped_block = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, k_mapped_block);
  mallopt(M_TRIM_THRESHOLD, k_mapped_block);
#endif
}

class resident_peak {
 public:
  resident_peak() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    reset_ = refs != nullptr && std::fputs("5", refs) >= 0;
    if (refs != nullptr) reset_ = std::fclose(refs) == 0 && reset_;
    start_ = status_bytes("VmRSS:");
  }
  // What the peak rose by since; the whole peak when it could not be set back.
  long long rise() const {
    long long peak = status_bytes("VmHWM:");
    return reset_ ? peak - start_ : peak;
  }

 private:
  static long long status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
    return -1;
  }
  bool reset_ = false;
  long long start_ = 0;
};
