// The library's allocation layer: every allocation goes through these functions, so that the
// out-of-memory paths can be reached in tests and what the library holds can be measured.
#pragma once

#include <cstddef>
#include <cstdint>

void* pdf_malloc(size_t size);
void* pdf_calloc(size_t count, size_t size);
// Like realloc: on failure the old block stays valid and owned by the caller.
void* pdf_realloc(void* memory, size_t size);
void pdf_free(void* memory);
char* pdf_strdup(const char* text);

// Test hook: the n-th allocation from now on fails (1 = the next one); 0 turns it off.
void pdf_alloc_fail_at(unsigned long n);
// Allocations counted since the hook was last set.
unsigned long pdf_alloc_count();
// Test hook: from now on the bytes the library holds are counted (false stops it). The peak is
// the most it held at once since, beyond what it held when counting began.
void pdf_alloc_track(bool on);
uint64_t pdf_alloc_peak();
