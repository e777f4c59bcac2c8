/*
 * Wraps malloc, calloc, realloc and free with two test hooks kept in file-level state: a counter
 * that makes one chosen allocation return null, and a tally of the usable bytes held together with
 * its peak. Each allocating call passes through allocation_fails first, so an allocation forced to
 * fail is still counted, while pdf_free counts nothing. Sizes come from malloc_usable_size, so the
 * tally can exceed the bytes asked for.
 */
#include "folmera/pdf_alloc.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

unsigned long fail_at;
unsigned long allocations;
bool tracking;
// Signed because a block allocated before tracking began is still subtracted when it is freed,
// which can take the tally below zero.
int64_t held;
int64_t most_held;

bool allocation_fails() {
  ++allocations;
  // Only the one allocation whose count equals fail_at fails: after pdf_alloc_fail_at(3) the third
  // call returns null and the fourth succeeds again.
  return fail_at != 0 && allocations == fail_at;
}

void count_in(void* memory) {
  if (!tracking || !memory) return;
  held += static_cast<int64_t>(malloc_usable_size(memory));
  if (held > most_held) most_held = held;
}

void count_out(void* memory) {
  if (tracking && memory) held -= static_cast<int64_t>(malloc_usable_size(memory));
}

}  // namespace

void pdf_alloc_fail_at(unsigned long n) {
  fail_at = n;
  allocations = 0;
}

unsigned long pdf_alloc_count() { return allocations; }

void pdf_alloc_track(bool on) {
  tracking = on;
  held = 0;
  most_held = 0;
}

uint64_t pdf_alloc_peak() { return static_cast<uint64_t>(most_held); }

void* pdf_malloc(size_t size) {
  if (allocation_fails()) return nullptr;
  // A zero size becomes one byte, so a request for nothing still gets a block of its own.
  void* memory = malloc(size ? size : 1);
  count_in(memory);
  return memory;
}

void* pdf_calloc(size_t count, size_t size) {
  if (allocation_fails()) return nullptr;
  if (count == 0 || size == 0) count = size = 1;
  void* memory = calloc(count, size);
  count_in(memory);
  return memory;
}

void* pdf_realloc(void* memory, size_t size) {
  if (allocation_fails()) return nullptr;
  // Read before realloc, since the old block may be gone afterwards.
  const int64_t before = tracking && memory ? static_cast<int64_t>(malloc_usable_size(memory)) : 0;
  void* grown = realloc(memory, size ? size : 1);
  if (grown && tracking) {
    // The old block and the new one may both be held for a moment.
    held += static_cast<int64_t>(malloc_usable_size(grown));
    if (held > most_held) most_held = held;
    held -= before;
  }
  return grown;
}

void pdf_free(void* memory) {
  count_out(memory);
  free(memory);
}

char* pdf_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(pdf_malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}
