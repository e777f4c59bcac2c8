#include "folmera/pdf_alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

unsigned long fail_at;
unsigned long allocations;

bool allocation_fails() {
  ++allocations;
  return fail_at != 0 && allocations == fail_at;
}

}  // namespace

void pdf_alloc_fail_at(unsigned long n) {
  fail_at = n;
  allocations = 0;
}

unsigned long pdf_alloc_count() { return allocations; }

void* pdf_malloc(size_t size) {
  if (allocation_fails()) return nullptr;
  return malloc(size ? size : 1);
}

void* pdf_calloc(size_t count, size_t size) {
  if (allocation_fails()) return nullptr;
  if (count == 0 || size == 0) count = size = 1;
  return calloc(count, size);
}

void* pdf_realloc(void* memory, size_t size) {
  if (allocation_fails()) return nullptr;
  return realloc(memory, size ? size : 1);
}

void pdf_free(void* memory) { free(memory); }

char* pdf_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(pdf_malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}
