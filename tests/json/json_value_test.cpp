/*
 * Builds JSON values by hand through failing_allocator to check how containers grow, how lookup
 * and the index accessors behave on duplicates, wrong kinds and out-of-range indexes, and what a
 * failed growth leaves. Each test frees what it built with json_value_free through the same heap.
 */
#include "service/json/json_value.h"

#include <gtest/gtest.h>

#include "tests/json/test_allocator.h"

namespace {

// A new object holds no item array; the first add allocates 8 slots and the ninth grows them to
// 16.
TEST(JsonValue, ObjectCapacityGrowsInSteps) {
  failing_allocator heap;
  json_value* object = json_new_object(&heap, 0);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->u.container->items, nullptr);
  const uint32_t expected[] = {8, 8, 8, 8, 8, 8, 8, 8, 16};
  for (uint32_t i = 0; i < 9; ++i) {
    json_string* key = json_new_string_record(&heap, "k", 0);
    ASSERT_NE(json_object_add(&heap, object, key, json_new_scalar(&heap, json_kind::integer, 1)),
              nullptr);
    EXPECT_EQ(object->u.container->capacity, expected[i]) << i;
  }
  json_value_free(&heap, object);
}

TEST(JsonValue, FindIsExactAndFirstWins) {
  failing_allocator heap;
  json_value* object = json_new_object(&heap, 0);
  json_object_add(&heap, object, json_new_string_record(&heap, "Name", 0),
                  json_new_scalar(&heap, json_kind::integer, 1));
  json_object_add(&heap, object, json_new_string_record(&heap, "name", 0),
                  json_new_scalar(&heap, json_kind::integer, 2));
  json_object_add(&heap, object, json_new_string_record(&heap, "name", 0),
                  json_new_scalar(&heap, json_kind::integer, 3));
  // Lookup is case-sensitive and returns the first of equal keys: "name" is at index 1, not 2.
  EXPECT_EQ(json_object_find(object, "name"), 1);
  EXPECT_EQ(json_object_find(object, "NAME"), -1);
  EXPECT_EQ(json_object_find(nullptr, "name"), -1);
  EXPECT_EQ(json_object_member_at(object, 2)->value->u.integer, 3);
  EXPECT_EQ(json_object_member_at(object, 3), nullptr);
  // Accessors check the kind: an object gives no array element and an array gives -1 from find.
  EXPECT_EQ(json_array_element_at(object, 0), nullptr);

  json_value* array = json_new_array(&heap, 2);
  // A requested capacity of 2 still yields 8 slots.
  EXPECT_EQ(array->u.container->capacity, 8u);
  json_array_append(&heap, array, json_new_double(&heap, 1.5));
  EXPECT_EQ(json_array_element_at(array, 0)->u.real, 1.5);
  EXPECT_EQ(json_array_element_at(array, 1), nullptr);
  EXPECT_EQ(json_object_find(array, "name"), -1);
  EXPECT_EQ(json_array_append(&heap, object, nullptr), nullptr);
  json_value_free(&heap, array);
  json_value_free(&heap, object);
}

TEST(JsonValue, BorrowedTextIsNotFreed) {
  failing_allocator heap;
  char text[] = "kept";
  // With the last argument 1, json_value_free leaves the text alone, so a stack array can be
  // placed in it and must read the same afterwards.
  json_value* value = json_new_string(&heap, nullptr, 1);
  ASSERT_NE(value, nullptr);
  value->u.string->text = text;
  json_value_free(&heap, value);
  EXPECT_STREQ(text, "kept");
}

TEST(JsonValue, FailedGrowthKeepsTheContainer) {
  failing_allocator heap;
  json_value* array = json_new_array(&heap, 0);
  for (int i = 0; i < 8; ++i)
    json_array_append(&heap, array, json_new_scalar(&heap, json_kind::null_value, 0));
  json_value* extra = json_new_scalar(&heap, json_kind::true_value, 1);
  // The eight appends filled all 8 slots, so the next request is the growth to 16; failing it must
  // return null and leave count and capacity as they were.
  heap.fail_at = heap.requests + 1;
  EXPECT_EQ(json_array_append(&heap, array, extra), nullptr);
  EXPECT_EQ(array->u.container->count, 8u);
  EXPECT_EQ(array->u.container->capacity, 8u);
  // Every request after fail_at fails, so creating a string fails too.
  EXPECT_EQ(json_new_string(&heap, "x", 0), nullptr);
  heap.fail_at = -1;
  // The refused value was not taken by the array and is freed on its own.
  json_value_free(&heap, extra);
  json_value_free(&heap, array);
}

}  // namespace
