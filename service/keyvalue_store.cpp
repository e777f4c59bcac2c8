/*
 * Keeps byte values under text keys in one heap array that grows by doubling, with each key and
 * value copied into memory the store owns. Lookups scan the array in insertion order and compare
 * keys ignoring ASCII case, so the first match wins. keyvalue_store_create must come first, and
 * keyvalue_store_free releases every copy together with the array. Failures come back as
 * KEYVALUE_* codes, except in creation, which writes its reason into the caller's error buffer.
 */
#include "service/keyvalue_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/error_text.h"

namespace {

// Maps only 'A'..'Z' to lower case; every other byte, including those from 0x80 up, stays as it
// is.
int ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Case-insensitive for ASCII letters only, whatever the locale.
bool keys_equal(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b)))
      return false;
    // The two bytes matched after lowering, and only '\0' lowers to 0, so both strings end here
    // together.
    if (*a == '\0') return true;
  }
}

}  // namespace

keyvalue_store* keyvalue_store_create(int capacity, char* error) {
  // Without an error buffer nothing is allocated.
  if (error == nullptr) return nullptr;
  // A capacity of zero or less falls back to 10 slots.
  if (capacity <= 0) capacity = 10;
  // calloc zero-fills the store, so count starts at 0.
  auto* store = static_cast<keyvalue_store*>(std::calloc(1, sizeof(keyvalue_store)));
  if (store == nullptr) {
    error_text_set(error, "keyvalue_store_create error allocating keyvalue_store size %d",
                   static_cast<int>(sizeof(keyvalue_store)));
    return nullptr;
  }
  store->items = static_cast<keyvalue_item*>(
      std::calloc(static_cast<size_t>(capacity), sizeof(keyvalue_item)));
  if (store->items == nullptr) {
    error_text_set(error, "keyvalue_store_create error allocating keyvalue_store items size %d",
                   static_cast<int>(static_cast<size_t>(capacity) * sizeof(keyvalue_item)));
    // The store is released on this path so no half-built store escapes.
    std::free(store);
    return nullptr;
  }
  store->capacity = capacity;
  return store;
}

int keyvalue_store_index(const keyvalue_store* store, const char* key) {
  if (store == nullptr || key == nullptr) return -1;
  // This is a linear scan over the used slots; a null store or key gives -1.
  for (int i = 0; i < store->count; ++i) {
    if (keys_equal(store->items[i].key, key)) return i;
  }
  return -1;
}

int keyvalue_store_exists(const keyvalue_store* store, const char* key) {
  // A null store or key counts as absent and gives 0.
  return keyvalue_store_index(store, key) >= 0 ? 1 : 0;
}

int keyvalue_store_get_length(const keyvalue_store* store, const char* key, uint32_t* length) {
  // A null store is not rejected here; keyvalue_store_index reports it as not found.
  if (key == nullptr || length == nullptr) return KEYVALUE_INVALID;
  *length = 0;
  int index = keyvalue_store_index(store, key);
  if (index < 0) return KEYVALUE_NOT_FOUND;
  *length = store->items[index].value_length;
  return KEYVALUE_OK;
}

int keyvalue_store_get(const keyvalue_store* store, const char* key, uint8_t* buffer,
                       uint32_t buffer_length) {
  if (key == nullptr || buffer == nullptr || buffer_length == 0) return KEYVALUE_INVALID;
  int index = keyvalue_store_index(store, key);
  // A buffer smaller than the value is reported as KEYVALUE_NOT_FOUND. A larger buffer gets only
  // value_length bytes and no terminator.
  if (index < 0 || buffer_length < store->items[index].value_length) return KEYVALUE_NOT_FOUND;
  std::memcpy(buffer, store->items[index].value, store->items[index].value_length);
  return KEYVALUE_OK;
}

// Makes room for one more item, doubling the array.
static int keyvalue_store_grow(keyvalue_store* store) {
  // Grows only when every slot is used.
  if (store->count < store->capacity) return KEYVALUE_OK;
  // Doubling above INT32_MAX / 2 would overflow int32_t, so that case is refused.
  if (store->capacity > INT32_MAX / 2) return KEYVALUE_NO_MEMORY;
  int32_t capacity = store->capacity * 2;
  auto* items = static_cast<keyvalue_item*>(
      std::realloc(store->items, static_cast<size_t>(capacity) * sizeof(keyvalue_item)));
  if (items == nullptr) return KEYVALUE_NO_MEMORY;
  // The new slots are zeroed so that the whole array stays zero past count, as after calloc.
  std::memset(items + store->capacity, 0,
              static_cast<size_t>(capacity - store->capacity) * sizeof(keyvalue_item));
  store->items = items;
  store->capacity = capacity;
  return KEYVALUE_OK;
}

int keyvalue_store_add(keyvalue_store* store, const char* key, const uint8_t* value,
                       uint32_t value_length) {
  if (store == nullptr || key == nullptr || value == nullptr || value_length == 0)
    return KEYVALUE_INVALID;
  // Duplicates are not checked, so an existing key gains a second item that lookups never reach;
  // keyvalue_store_replace is the way to change a value.
  if (keyvalue_store_grow(store) != KEYVALUE_OK) return KEYVALUE_NO_MEMORY;
  char* key_copy = strdup(key);
  if (key_copy == nullptr) return KEYVALUE_NO_MEMORY;
  auto* value_copy = static_cast<uint8_t*>(std::malloc(value_length));
  if (value_copy == nullptr) {
    std::free(key_copy);
    return KEYVALUE_NO_MEMORY;
  }
  std::memcpy(value_copy, value, value_length);
  // count rises only after both copies exist, so a failed allocation leaves the store unchanged.
  keyvalue_item& item = store->items[store->count++];
  item.key = key_copy;
  item.value_length = value_length;
  item.value = value_copy;
  return KEYVALUE_OK;
}

int keyvalue_store_replace(keyvalue_store* store, const char* key, const uint8_t* value,
                           uint32_t value_length) {
  if (store == nullptr || key == nullptr || value == nullptr || value_length == 0)
    return KEYVALUE_INVALID;
  int index = keyvalue_store_index(store, key);
  // A missing key is KEYVALUE_INVALID here, not KEYVALUE_NOT_FOUND.
  if (index < 0) return KEYVALUE_INVALID;
  keyvalue_item& item = store->items[index];
  auto* resized = static_cast<uint8_t*>(std::realloc(item.value, value_length));
  // When realloc fails, the old value and its length stay in place.
  if (resized == nullptr) return KEYVALUE_NO_MEMORY;
  std::memcpy(resized, value, value_length);
  item.value = resized;
  item.value_length = value_length;
  return KEYVALUE_OK;
}

void keyvalue_store_free(keyvalue_store* store) {
  if (store == nullptr) return;
  for (int i = 0; i < store->count; ++i) {
    // Frees only the used slots; the slots past count hold no memory.
    std::free(store->items[i].value);
    std::free(store->items[i].key);
  }
  std::free(store->items);
  std::free(store);
}
