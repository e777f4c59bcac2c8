#include "tests/documents/peak_within_price.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

void give_large_blocks_back() {
#if !defined(__SANITIZE_ADDRESS__)
  constexpr int k_mapped_block = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, k_mapped_block);
  mallopt(M_TRIM_THRESHOLD, k_mapped_block);
#endif
}
