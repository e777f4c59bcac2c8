// Growable list of byte values under case-insensitive keys, on the heap (the profiles store).
#pragma once

#include <cstdint>

struct keyvalue_item {
  char* key;
  uint32_t value_length;
  uint8_t* value;
};

struct keyvalue_store {
  keyvalue_item* items;
  int32_t count;
  int32_t capacity;
};

// Result codes of the store's operations.
enum : int {
  KEYVALUE_OK = 0,
  KEYVALUE_NOT_FOUND = 1,  // also: buffer too small
  KEYVALUE_NO_MEMORY = 2,
  KEYVALUE_INVALID = 3,
};

keyvalue_store* keyvalue_store_create(int capacity, char* error /* 512 */);
int keyvalue_store_exists(const keyvalue_store* store, const char* key);
int keyvalue_store_get_length(const keyvalue_store* store, const char* key, uint32_t* length);
int keyvalue_store_get(const keyvalue_store* store, const char* key, uint8_t* buffer,
                       uint32_t buffer_length);
int keyvalue_store_add(keyvalue_store* store, const char* key, const uint8_t* value,
                       uint32_t value_length);
int keyvalue_store_replace(keyvalue_store* store, const char* key, const uint8_t* value,
                           uint32_t value_length);
void keyvalue_store_free(keyvalue_store* store);

int keyvalue_store_index(const keyvalue_store* store, const char* key);
