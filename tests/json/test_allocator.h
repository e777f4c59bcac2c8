// An allocator over the heap that can be told to fail from the n-th request on, to walk every
// out-of-memory path; AddressSanitizer reports anything such a path leaks or frees twice.
#pragma once

#include <cstdlib>
#include <cstring>

#include "service/json/json_allocator.h"

struct failing_allocator : json_allocator {
  long fail_at = -1;  // request number that fails first; -1 never
  long requests = 0;

  failing_allocator() {
    context = nullptr;
    allocate = [](json_allocator* a, size_t size) -> void* {
      return static_cast<failing_allocator*>(a)->next_fails() ? nullptr : std::malloc(size);
    };
    free = [](json_allocator*, void* memory) { std::free(memory); };
    reallocate = [](json_allocator* a, void* memory, size_t size) -> void* {
      return static_cast<failing_allocator*>(a)->next_fails() ? nullptr
                                                              : std::realloc(memory, size);
    };
    duplicate = [](json_allocator* a, const char* text) -> char* {
      return static_cast<failing_allocator*>(a)->next_fails() ? nullptr : strdup(text);
    };
  }

  bool next_fails() {
    ++requests;
    return fail_at >= 0 && requests >= fail_at;
  }
};
