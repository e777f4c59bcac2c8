// The request binder: every request that carries data is turned into a plain structure, described
// by a static request_descriptor, before its handler runs. JSON bodies and query strings are
// walked against the descriptor; each value is checked and converted into the request's arenas.
#pragma once

#include "service/key_value_pair.h"
#include "service/mem_cache.h"
#include "service/routes.h"

#include <cstddef>
#include <cstdint>

// Allowed JSON kinds of a member.
enum member_type_mask : uint32_t {
  MEMBER_TRUE = 0x1,
  MEMBER_FALSE = 0x2,
  MEMBER_BOOL = 0x3,
  MEMBER_INTEGER = 0x4,
  MEMBER_REAL = 0x8,
  MEMBER_STRING = 0x10,
  MEMBER_OBJECT = 0x20,
  MEMBER_MAY_BE_ARRAY = 0x40,
  MEMBER_MUST_BE_ARRAY = 0x1000,
  // A required member that may also be null, which stores nothing (a non-required member takes
  // null without it).
  MEMBER_NULL = 0x2000,
};

// How a member's value is stored.
enum member_storage : int32_t {
  STORE_NONE = 0,  // a converter does the work
  STORE_TEXT = 1,
  STORE_INT = 2,
  STORE_FLOAT = 3,
  STORE_KEY_VALUE_MAP = 4,
  STORE_NESTED = 5,  // bound through the "acquirepdf" descriptor
};

struct key_value_map {
  int32_t count;
  key_value_pair* pairs;
};

// value: the json_value for JSON (is_json 1), the text for a query string.
using member_checker = int (*)(const char* request, const char* member, const void* value,
                               int is_json, mem_cache* string_mem, mem_cache* other_mem,
                               char* error);
using member_converter = int (*)(const char* request, const char* member, const void* value,
                                 int is_json, void* destination, mem_cache* string_mem,
                                 mem_cache* other_mem, char* error);
// source: the JSON object, or the pair text of a query string.
using request_checker = int (*)(const char* request, const void* source, int is_json,
                                void* structure, int unused, char* error);

struct request_member {
  const char* name;
  size_t value_offset;
  size_t count_offset;
  member_storage storage;
  int required;
  uint32_t allowed;
  int min_count;
  int max_count;
  member_checker checker;
  member_converter converter;
};

struct request_descriptor {
  const char* name;
  size_t size;
  int member_count;
  const request_member* members;
  request_checker check;
};

const request_descriptor* find_request_descriptor(const char* name);
const request_member* find_request_member(const request_descriptor* descriptor, const char* name,
                                          int* index);

// The route table's parser hooks.
int parse_json_request(request_context* context, parser_input* input, void** parsed);
int parse_querystring_request(request_context* context, parser_input* input, void** parsed);

int bind_json_request(const json_value* object, void** out, const request_descriptor* descriptor,
                      char* error, mem_cache* string_mem, mem_cache* other_mem);
int bind_querystring_request(const request_descriptor* descriptor, const char* pairs,
                             int pair_count, void** out, char* error, mem_cache* string_mem,
                             mem_cache* other_mem);

// A number that does not fit where the member keeps it, in the same words on every road: 4.
int refuse_too_large(const char* request, const char* member, char* error);

char* json_value_to_text(const json_value* value, mem_cache* cache);
char* trim_spaces(char* text);
int simple_string_checker(const char* request, const char* member, const void* value, int is_json,
                          mem_cache* string_mem, mem_cache* other_mem, char* error);
int filename_string_checker(const char* request, const char* member, const void* value, int is_json,
                            mem_cache* string_mem, mem_cache* other_mem, char* error);
// Storage kind 4: one object, or an array of objects (destination: the key_value_map, or the
// structure's value place with the count at count_place).
int object_to_key_value_pairs(const char* request, const char* member, const json_value* object,
                              key_value_map* map, mem_cache* string_mem, mem_cache* other_mem,
                              char* error);
int objectarray_to_key_value_pairs(const char* request, const json_value* array,
                                   key_value_map** maps, int32_t* count, mem_cache* string_mem,
                                   mem_cache* other_mem, char* error);
