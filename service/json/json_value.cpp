/*
 * Builds, grows, reads and frees the tree of json_value nodes. Every node is zero-filled on
 * creation and tagged with its kind. Strings hang off a separate json_string record. Arrays and
 * objects hang off a json_container whose vector holds value pointers for arrays and whole
 * json_member pairs for objects. Adds go through json_container_reserve, which grows the vector in
 * steps of 8 slots and zero-fills the new room. json_value_free walks the tree recursively,
 * freeing each key record, value, vector and container below the node it is given.
 */
#include "service/json/json_value.h"

#include <cstring>

namespace {

json_value* new_value(json_allocator* allocator, json_kind kind) {
  auto* value = static_cast<json_value*>(allocator->allocate(allocator, sizeof(json_value)));
  if (value == nullptr) return nullptr;
  // Zero-filling starts every union member at zero, so a container pointer reads NULL until one is
  // attached.
  std::memset(value, 0, sizeof(json_value));
  value->kind = kind;
  return value;
}

json_value* new_container_value(json_allocator* allocator, json_kind kind, size_t item_size,
                                uint32_t capacity) {
  json_value* value = new_value(allocator, kind);
  if (value == nullptr) return nullptr;
  auto* container =
      static_cast<json_container*>(allocator->allocate(allocator, sizeof(json_container)));
  if (container == nullptr) {
    allocator->free(allocator, value);
    return nullptr;
  }
  std::memset(container, 0, sizeof(json_container));
  value->u.container = container;
  // With capacity 0 no vector is allocated; items stays NULL until the first add reserves one.
  if (capacity > 0 && json_container_reserve(allocator, item_size, container, capacity) != 0) {
    // Undoes both earlier allocations, so a failure leaves nothing behind.
    allocator->free(allocator, container);
    allocator->free(allocator, value);
    return nullptr;
  }
  return value;
}

}  // namespace

json_value* json_new_object(json_allocator* allocator, uint32_t capacity) {
  return new_container_value(allocator, json_kind::object, sizeof(json_member), capacity);
}

json_value* json_new_array(json_allocator* allocator, uint32_t capacity) {
  return new_container_value(allocator, json_kind::array, sizeof(json_value*), capacity);
}

json_string* json_new_string_record(json_allocator* allocator, const char* text, int32_t borrowed) {
  auto* record = static_cast<json_string*>(allocator->allocate(allocator, sizeof(json_string)));
  if (record == nullptr) return nullptr;
  record->borrowed = borrowed;
  record->text = nullptr;
  // A non-NULL text is copied through the allocator. NULL leaves text empty for the caller to
  // fill, as the parser does with a copy it already holds.
  if (text != nullptr) {
    record->text = allocator->duplicate(allocator, text);
    if (record->text == nullptr) {
      allocator->free(allocator, record);
      return nullptr;
    }
  }
  return record;
}

json_value* json_new_string(json_allocator* allocator, const char* text, int32_t borrowed) {
  json_value* value = new_value(allocator, json_kind::string);
  if (value == nullptr) return nullptr;
  value->u.string = json_new_string_record(allocator, text, borrowed);
  if (value->u.string == nullptr) {
    allocator->free(allocator, value);
    return nullptr;
  }
  return value;
}

json_value* json_new_scalar(json_allocator* allocator, json_kind kind, int64_t payload) {
  json_value* value = new_value(allocator, kind);
  // The payload goes in the integer slot: 0 or 1 for the literal kinds.
  if (value != nullptr) value->u.integer = payload;
  return value;
}

json_value* json_new_double(json_allocator* allocator, double number) {
  json_value* value = new_value(allocator, json_kind::real);
  if (value != nullptr) value->u.real = number;
  return value;
}

json_member* json_new_member(json_allocator* allocator) {
  auto* member = static_cast<json_member*>(allocator->allocate(allocator, sizeof(json_member)));
  if (member != nullptr) std::memset(member, 0, sizeof(json_member));
  return member;
}

int json_container_reserve(json_allocator* allocator, size_t item_size, json_container* container,
                           uint32_t additional) {
  // Summed in 64 bits, so count plus additional cannot wrap past UINT32_MAX.
  uint64_t needed = uint64_t{container->count} + additional;
  if (needed <= container->capacity) return 0;
  // Rounds up to a multiple of 8, with a floor of 8. Count 0 plus 1 gives 8; count 8 plus 1 gives
  // 9, which rounds to 16.
  needed = needed < 8 ? 8 : (needed + 7) & ~uint64_t{7};
  // Refuses capacities that a uint32_t cannot hold and byte sizes that would overflow size_t.
  if (needed > UINT32_MAX || needed > SIZE_MAX / item_size) return 12;
  void* items;
  // An empty vector has nothing to keep, so a fresh block replaces it. The old block is freed only
  // after the new one exists, so on failure the container keeps its vector.
  if (container->count == 0 || container->items == nullptr) {
    items = allocator->allocate(allocator, needed * item_size);
    if (items != nullptr && container->items != nullptr)
      allocator->free(allocator, container->items);
  } else {
    items = allocator->reallocate(allocator, container->items, needed * item_size);
  }
  if (items == nullptr) return 12;
  size_t used = size_t{container->count} * item_size;
  // Zeroes every byte past the used items, so unused slots read as NULL pointers or empty members.
  std::memset(static_cast<uint8_t*>(items) + used, 0, needed * item_size - used);
  container->items = items;
  container->capacity = static_cast<uint32_t>(needed);
  return 0;
}

json_value* json_array_append(json_allocator* allocator, json_value* array, json_value* value) {
  if (array == nullptr || array->kind != json_kind::array) return nullptr;
  json_container* container = array->u.container;
  if (json_container_reserve(allocator, sizeof(json_value*), container, 1) != 0) return nullptr;
  // reserve guaranteed a free slot at count, so the pointer is stored and count advanced; the
  // array now owns the value.
  static_cast<json_value**>(container->items)[container->count++] = value;
  return array;
}

json_value* json_object_add(json_allocator* allocator, json_value* object, json_string* key,
                            json_value* value) {
  if (object == nullptr || object->kind != json_kind::object) return nullptr;
  json_container* container = object->u.container;
  if (json_container_reserve(allocator, sizeof(json_member), container, 1) != 0) return nullptr;
  // The pair is copied by value into the vector, so the key record and value now belong to the
  // object, while any json_member the caller held stays the caller's.
  static_cast<json_member*>(container->items)[container->count++] = json_member{key, value};
  return object;
}

json_member* json_object_member_at(const json_value* object, uint32_t index) {
  if (object == nullptr || object->kind != json_kind::object || index >= object->u.container->count)
    return nullptr;
  // Returns a pointer into the object's vector, not a copy; an index at or past count gives NULL.
  return &static_cast<json_member*>(object->u.container->items)[index];
}

json_value* json_array_element_at(const json_value* array, uint32_t index) {
  if (array == nullptr || array->kind != json_kind::array || index >= array->u.container->count)
    return nullptr;
  return static_cast<json_value**>(array->u.container->items)[index];
}

int json_object_find(const json_value* object, const char* key) {
  if (object == nullptr || key == nullptr || object->kind != json_kind::object) return -1;
  const json_container* container = object->u.container;
  const auto* members = static_cast<const json_member*>(container->items);
  // A linear scan by exact byte comparison; with duplicate keys the first one wins. The INT32_MAX
  // bound keeps every returned index representable as an int.
  for (uint32_t i = 0; i < container->count && i <= INT32_MAX; ++i) {
    const json_string* name = members[i].key;
    if (name != nullptr && name->text != nullptr && std::strcmp(name->text, key) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

void json_free_string_record(json_allocator* allocator, json_string* record) {
  if (record == nullptr) return;
  // A borrowed text is left to its owner, but the record itself is freed in every case.
  if (!record->borrowed && record->text != nullptr) allocator->free(allocator, record->text);
  allocator->free(allocator, record);
}

// Recursion goes as deep as the tree is nested.
void json_value_free(json_allocator* allocator, json_value* value) {
  if (value == nullptr) return;
  switch (value->kind) {
    case json_kind::string:
      json_free_string_record(allocator, value->u.string);
      break;
    case json_kind::array:
    case json_kind::object: {
      json_container* container = value->u.container;
      if (container == nullptr) break;
      // Only the first count slots hold items; the zero-filled rest needs nothing.
      for (uint32_t i = 0; i < container->count; ++i) {
        if (value->kind == json_kind::array) {
          json_value_free(allocator, static_cast<json_value**>(container->items)[i]);
        } else {
          // Members live inline in the vector, so each one's key record and value are freed, but
          // not the member itself.
          json_member& member = static_cast<json_member*>(container->items)[i];
          json_free_string_record(allocator, member.key);
          json_value_free(allocator, member.value);
        }
      }
      if (container->items != nullptr) allocator->free(allocator, container->items);
      allocator->free(allocator, container);
      break;
    }
    // Null, booleans, integers and reals hold nothing below the node.
    default:
      break;
  }
  allocator->free(allocator, value);
}
