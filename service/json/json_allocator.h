// Allocation callbacks through which the JSON parser, document model and writers get memory,
// so that a tree can live on whatever heap its creator chooses.
#pragma once

#include <cstddef>

struct json_allocator {
  void* context;
  void* (*allocate)(json_allocator* allocator, size_t size);
  void (*free)(json_allocator* allocator, void* memory);
  // The old block stays valid when this fails.
  void* (*reallocate)(json_allocator* allocator, void* memory, size_t size);
  char* (*duplicate)(json_allocator* allocator, const char* text);
};

// Heap wrappers over the runtime library.
void* json_malloc(json_allocator* allocator, size_t size);
void json_free(json_allocator* allocator, void* memory);
void* json_realloc(json_allocator* allocator, void* memory, size_t size);
char* json_strdup(json_allocator* allocator, const char* text);

// Fills the record with the heap wrappers.
void json_allocator_init(json_allocator* allocator);
