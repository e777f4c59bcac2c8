/*
 * Routes the JSON allocator callbacks to the C runtime heap and ignores the allocator argument.
 * json_allocator_init gives a record these four wrappers and a null context, and does nothing when
 * given nullptr.
 */
#include "service/json/json_allocator.h"

#include <cstdlib>
#include <cstring>

void* json_malloc(json_allocator*, size_t size) { return std::malloc(size); }

void json_free(json_allocator*, void* memory) { std::free(memory); }

void* json_realloc(json_allocator*, void* memory, size_t size) {
  return std::realloc(memory, size);
}

char* json_strdup(json_allocator*, const char* text) {
  return text != nullptr ? strdup(text) : nullptr;
}

void json_allocator_init(json_allocator* allocator) {
  if (allocator == nullptr) return;
  allocator->context = nullptr;
  allocator->allocate = json_malloc;
  allocator->free = json_free;
  allocator->reallocate = json_realloc;
  allocator->duplicate = json_strdup;
}
