/*
 * Tests a store of byte values under text keys: creation, growth, keys that ignore ASCII case,
 * reads into caller buffers, length queries and replacement. Stores are held in a unique_ptr whose
 * deleter calls keyvalue_store_free, so each store is freed even when an assertion returns early.
 * Tests also read capacity, count and items directly, to check growth and that refused calls add
 * nothing.
 */
#include "service/keyvalue_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct store_deleter {
  void operator()(keyvalue_store* store) const { keyvalue_store_free(store); }
};
using store_ptr = std::unique_ptr<keyvalue_store, store_deleter>;

// The lengths passed with these bytes leave out the terminator, so none is stored.
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// EXPECT_NE records a failed create with its error text; the null pointer is still returned.
store_ptr make_store(int capacity) {
  char error[512] = "";
  store_ptr store(keyvalue_store_create(capacity, error));
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// Without an error buffer, create gives null even for a valid capacity.
TEST(KeyValueStore, CreateNeedsAnErrorBuffer) {
  EXPECT_EQ(keyvalue_store_create(5, nullptr), nullptr);
}

// Capacity 0 starts at 10 and doubles when a new key finds the table full: key 11 (i = 10) makes
// it 20, key 21 makes 40 and key 41 makes 80. Only 41 of the 80 slots are used, so the last slot
// must have a null key.
TEST(KeyValueStore, GrowsFromTenToTwentyToForty) {
  store_ptr store = make_store(0);
  EXPECT_EQ(store->capacity, 10);
  for (int i = 0; i < 41; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(keyvalue_store_add(store.get(), key.c_str(), bytes("v"), 1), KEYVALUE_OK);
    int expected = i < 10 ? 10 : i < 20 ? 20 : i < 40 ? 40 : 80;
    EXPECT_EQ(store->capacity, expected) << i;
  }
  uint32_t length = 0;
  // Found under a different case from the k40 that was added.
  EXPECT_EQ(keyvalue_store_get_length(store.get(), "K40", &length), KEYVALUE_OK);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(store->items[store->capacity - 1].key, nullptr);  // new half zeroed
}

// Adding a key that exists under another case returns OK but keeps the first value; a prefix of a
// key is not a match.
TEST(KeyValueStore, KeysIgnoreAsciiCaseAndFirstAddWins) {
  store_ptr store = make_store(2);
  ASSERT_EQ(keyvalue_store_add(store.get(), "Flatbed", bytes("first"), 5), KEYVALUE_OK);
  ASSERT_EQ(keyvalue_store_add(store.get(), "FLATBED", bytes("second!"), 7), KEYVALUE_OK);
  EXPECT_EQ(keyvalue_store_exists(store.get(), "flatbed"), 1);
  EXPECT_EQ(keyvalue_store_exists(store.get(), "flatbe"), 0);
  uint8_t buffer[16] = {};
  ASSERT_EQ(keyvalue_store_get(store.get(), "fLaTbEd", buffer, sizeof buffer), KEYVALUE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "first");
}

// get copies only into a buffer at least as long as the value, and then copies exactly that many
// bytes: 5 bytes for a 6-byte value gives NOT_FOUND and writes nothing, rather than a cut copy.
TEST(KeyValueStore, GetChecksTheBufferLength) {
  store_ptr store = make_store(0);
  ASSERT_EQ(keyvalue_store_add(store.get(), "p", bytes("abcdef"), 6), KEYVALUE_OK);
  uint8_t buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(keyvalue_store_get(store.get(), "p", buffer, 5), KEYVALUE_NOT_FOUND);
  EXPECT_EQ(buffer[0], 'x');  // nothing copied
  EXPECT_EQ(keyvalue_store_get(store.get(), "p", buffer, 6), KEYVALUE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
  EXPECT_EQ(buffer[6], 'x');  // no terminator added
  EXPECT_EQ(keyvalue_store_get(store.get(), "p", buffer, 0), KEYVALUE_INVALID);
  EXPECT_EQ(keyvalue_store_get(store.get(), "q", buffer, 8), KEYVALUE_NOT_FOUND);
  EXPECT_EQ(keyvalue_store_get(store.get(), nullptr, buffer, 8), KEYVALUE_INVALID);
  EXPECT_EQ(keyvalue_store_get(store.get(), "p", nullptr, 8), KEYVALUE_INVALID);
}

// Each call runs as rows is built, in order. length goes from 99 to 0, so a failed length query
// clears it, and count stays 0, so no refused add stored anything.
TEST(KeyValueStore, ArgumentChecks) {
  store_ptr store = make_store(0);
  uint32_t length = 99;
  struct {
    int result;
    int expected;
  } rows[] = {
      {keyvalue_store_add(store.get(), "a", bytes("x"), 0), KEYVALUE_INVALID},
      {keyvalue_store_add(store.get(), nullptr, bytes("x"), 1), KEYVALUE_INVALID},
      {keyvalue_store_add(store.get(), "a", nullptr, 1), KEYVALUE_INVALID},
      {keyvalue_store_add(nullptr, "a", bytes("x"), 1), KEYVALUE_INVALID},
      {keyvalue_store_replace(store.get(), "absent", bytes("x"), 1), KEYVALUE_INVALID},
      {keyvalue_store_get_length(store.get(), "absent", &length), KEYVALUE_NOT_FOUND},
      {keyvalue_store_get_length(store.get(), nullptr, &length), KEYVALUE_INVALID},
      {keyvalue_store_get_length(store.get(), "a", nullptr), KEYVALUE_INVALID},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(rows[i].result, rows[i].expected) << "row " << i;
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(store->count, 0);
}

// Replace finds the key ignoring case and stores the new bytes and length, here 2 growing to 12.
TEST(KeyValueStore, ReplaceChangesTheValueAndLength) {
  store_ptr store = make_store(0);
  ASSERT_EQ(keyvalue_store_add(store.get(), "p", bytes("ab"), 2), KEYVALUE_OK);
  ASSERT_EQ(keyvalue_store_replace(store.get(), "P", bytes("longer value"), 12), KEYVALUE_OK);
  uint32_t length = 0;
  ASSERT_EQ(keyvalue_store_get_length(store.get(), "p", &length), KEYVALUE_OK);
  EXPECT_EQ(length, 12u);
  uint8_t buffer[12];
  ASSERT_EQ(keyvalue_store_get(store.get(), "p", buffer, 12), KEYVALUE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 12), "longer value");
}

}  // namespace
