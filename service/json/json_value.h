// In-memory form of a parsed JSON text. Every allocation goes through a json_allocator; a value
// owns everything below it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/json/json_allocator.h"

enum class json_kind : int32_t {
  null_value = 1,
  true_value = 2,
  false_value = 3,
  integer = 4,
  real = 5,
  string = 6,
  array = 7,
  object = 8,
};

struct json_string {
  int32_t borrowed;  // set: the text belongs to someone else and is not freed with the record
  char* text;
};

struct json_container;

struct json_value {
  json_kind kind;
  union {
    // Also 0 for null, 1 for true, 0 for false. Integers are held whole, so that a number too
    // large for where it is bound is refused rather than taken for another.
    int64_t integer;
    double real;
    json_string* string;
    json_container* container;
  } u;
};

struct json_member {
  json_string* key;
  json_value* value;
};

struct json_container {
  uint32_t capacity;
  uint32_t count;
  void* items;  // json_value* for arrays, json_member for objects
};

// Construction: NULL when memory runs out, with nothing left allocated.
json_value* json_new_object(json_allocator* allocator, uint32_t capacity);
json_value* json_new_array(json_allocator* allocator, uint32_t capacity);
json_value* json_new_string(json_allocator* allocator, const char* text, int32_t borrowed);
json_value* json_new_scalar(json_allocator* allocator, json_kind kind, int64_t payload);
json_value* json_new_double(json_allocator* allocator, double value);
json_string* json_new_string_record(json_allocator* allocator, const char* text, int32_t borrowed);
json_member* json_new_member(json_allocator* allocator);

// Mutation: the container, or NULL when it is of the wrong kind or cannot grow (the item then
// stays the caller's).
json_value* json_array_append(json_allocator* allocator, json_value* array, json_value* value);
json_value* json_object_add(json_allocator* allocator, json_value* object, json_string* key,
                            json_value* value);
// 0, or 12 when memory runs out (the container keeps its vector).
int json_container_reserve(json_allocator* allocator, size_t item_size, json_container* container,
                           uint32_t additional);

// Reading.
json_member* json_object_member_at(const json_value* object, uint32_t index);
json_value* json_array_element_at(const json_value* array, uint32_t index);
int json_object_find(const json_value* object, const char* key);

// Release; NULL is ignored.
void json_value_free(json_allocator* allocator, json_value* value);
void json_free_string_record(json_allocator* allocator, json_string* record);
