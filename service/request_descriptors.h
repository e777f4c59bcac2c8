// The request structures of the API's methods and their descriptors. A method whose handler is
// not built yet binds only what every request may carry ("appref"); its handler's own members
// join its descriptor with the handler.
#pragma once

#include "service/request_binder.h"

#include <cstdint>

struct reserve_request_data {
  char* name;
  int32_t inactive_mins;  // 0 when absent
};

// A request that carries only an appref.
struct appref_request_data {
  char* appref;
};

inline constexpr int RESERVE_INACTIVE_MAX_MINS = 60;

// The table find_request_descriptor searches.
const request_descriptor* request_descriptor_table(int* count);

int reserve_request(const char* request, const void* source, int is_json, void* structure,
                    int unused, char* error);
int inactive_mins_checker(const char* request, const char* member, const void* value, int is_json,
                          mem_cache* string_mem, mem_cache* other_mem, char* error);
