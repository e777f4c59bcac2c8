// Value model, allocation layer and last-error record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_value.h"
#include "folmera_test_support.h"

using folmera_test::last_error_text;

namespace {

class value_test : public ::testing::Test {
 protected:
  // Clearing first means last_error_text and pdf_get_error report only errors raised by this test.
  void SetUp() override { pdf_clear_error(); }
  // Passing 0 disarms injected allocation failure, so a fail_at a test armed but never reached
  // cannot make the next test's allocations fail.
  void TearDown() override { pdf_alloc_fail_at(0); }
};

// Builds an entry mapping key to a fresh integer value; a successful add later moves both out of
// it into a dictionary.
pdfDictEntry* entry(const char* key, int32_t integer) {
  return new_pdf_dictentry(key, new_pdf_integer(0, 0, integer));
}

TEST_F(value_test, ArrayGrowsFromTenByDoubling) {
  pdfValue* array = new_pdf_array(0, 0);
  // A new array reserves nothing: capacity 0 and no item storage until the first element is added.
  EXPECT_EQ(array->u.array->capacity, 0);
  EXPECT_EQ(array->u.array->items, nullptr);
  // The first add reserves 10 slots; the eleventh add finds them full and doubles them to 20,
  // which the checks below confirm.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(pdf_array_addelement(array, new_pdf_integer(0, 0, i)), 0);
  EXPECT_EQ(array->u.array->capacity, 20);
  EXPECT_EQ(array->u.array->count, 11);
  EXPECT_EQ(array->u.array->items[10]->u.integer, 10);
  free_pdf_value(array);
}

TEST_F(value_test, DictionaryFirstEntryTakesTenSlotsAndKeysStayUnique) {
  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  pdfDictEntry* first = entry("A", 1);
  ASSERT_EQ(pdf_dictionary_addentry(dictionary, first), 0);
  // A successful add moves key and value into the dictionary and leaves both fields null, so
  // freeing the entry afterwards cannot free what the dictionary now holds.
  EXPECT_EQ(first->key, nullptr);
  EXPECT_EQ(first->value, nullptr);
  free_pdf_dictentry(first);
  EXPECT_EQ(dictionary->u.dictionary->capacity, 10);

  // The same key again: the count stays, the new value is placed, the old one is the caller's.
  pdfDictEntry* again = entry("A", 2);
  ASSERT_EQ(pdf_dictionary_addentry(dictionary, again), 0);
  EXPECT_EQ(dictionary->u.dictionary->count, 1);
  EXPECT_EQ(pdf_dictionary_get_kind(dictionary, "A", PDFTYPE_INTEGER)->u.integer, 2);
  // On a duplicate key the replaced value 1 comes back in again->value, so the following
  // free_pdf_dictentry is what releases it.
  ASSERT_NE(again->value, nullptr);
  EXPECT_EQ(again->value->u.integer, 1);
  free_pdf_dictentry(again);
  free_pdf_value(dictionary);
}

TEST_F(value_test, ExpandDictionaryRoundsLargeRequestsToEven) {
  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  // The odd request of 25 is raised to the even 26.
  ASSERT_EQ(expand_dictionary(25, dictionary), 0);
  EXPECT_EQ(dictionary->u.dictionary->capacity, 26);
  // Asking for the capacity already held leaves it at 26.
  ASSERT_EQ(expand_dictionary(26, dictionary), 0);
  EXPECT_EQ(dictionary->u.dictionary->capacity, 26);
  free_pdf_value(dictionary);
}

TEST_F(value_test, TypedStreamLookupDoesNotFollowReferences) {
  pdfValue* stream = new_pdf_stream(0, 0);
  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  pdfDictEntry* width = new_pdf_dictentry("Width", new_pdf_reference(0, 0, 7, 0));
  ASSERT_EQ(pdf_dictionary_addentry(dictionary, width), 0);
  free_pdf_dictentry(width);
  pdfDictEntry* type = new_pdf_dictentry("Type", new_pdf_name(0, 0, "XObject"));
  ASSERT_EQ(pdf_dictionary_addentry(dictionary, type), 0);
  free_pdf_dictentry(type);
  pdf_stream_set_dictionary(stream, dictionary);
  // The dictionary value is left an empty record of kind 0 that is still freed.
  EXPECT_EQ(dictionary->kind, PDFTYPE_UNDEFINED);
  free_pdf_value(dictionary);

  // Width holds a reference to object 7; a lookup typed INTEGER returns null instead of resolving
  // it, while the REFERENCE lookup finds it.
  EXPECT_EQ(pdf_stream_get_kind(stream, "Width", PDFTYPE_INTEGER), nullptr);
  ASSERT_NE(pdf_stream_get_kind(stream, "Width", PDFTYPE_REFERENCE), nullptr);
  EXPECT_EQ(pdf_stream_get(stream, "Width")->u.reference->object_number, 7);
  // pdf_has_type compares against the Type name in the stream's dictionary: XObject matches, Page
  // does not.
  EXPECT_EQ(pdf_has_type(stream, "XObject"), 1);
  EXPECT_EQ(pdf_has_type(stream, "Page"), 0);
  EXPECT_EQ(pdf_dictionary_get(stream, "Width"), nullptr);  // not a dictionary value
  free_pdf_value(stream);
}

TEST_F(value_test, StringsKeepEmbeddedZerosAndATerminator) {
  const char bytes[] = {'a', 0, 'b', 0, 'c'};
  // The length is given explicitly, so the zero bytes at positions 1 and 3 are copied rather than
  // ending the string.
  pdfValue* string = new_pdf_string(0, 0, bytes, 5);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(string->u.string->length, 5);
  EXPECT_EQ(memcmp(string->u.string->data, bytes, 5), 0);
  // One byte past the length is a zero, so data can also go where a C string is expected, though a
  // C reader would stop at the first embedded zero.
  EXPECT_EQ(string->u.string->data[5], '\0');
  free_pdf_value(string);
}

TEST_F(value_test, ObjectStreamOfNoMembersIsNullWithoutError) {
  // A count of 0 is not an allocation failure: null comes back and the error code stays 0.
  EXPECT_EQ(new_pdf_objectstream(5, 0, 0), nullptr);
  EXPECT_EQ(pdf_get_error(nullptr), 0);
  pdfValue* objects = new_pdf_objectstream(5, 0, 3);
  ASSERT_NE(objects, nullptr);
  // The last of the three member slots reads 0 before anything is stored in it.
  EXPECT_EQ(objects->u.object_stream->values[2], 0);
  free_pdf_value(objects);
}

TEST_F(value_test, LinearizedNeedsTheIntegerOne) {
  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  // A real 1.0 is not accepted, even though it equals one.
  pdfDictEntry* linearized = new_pdf_dictentry("Linearized", new_pdf_real(0, 0, 1.0f));
  pdf_dictionary_addentry(dictionary, linearized);
  free_pdf_dictentry(linearized);
  EXPECT_EQ(pdf_is_linearized(dictionary), 0);
  // Adding under the same key replaces the real; the entry gets the real back and the free below
  // releases it.
  linearized = new_pdf_dictentry("Linearized", new_pdf_integer(0, 0, 1));
  pdf_dictionary_addentry(dictionary, linearized);
  free_pdf_dictentry(linearized);
  EXPECT_EQ(pdf_is_linearized(dictionary), 1);
  free_pdf_value(dictionary);
}

TEST_F(value_test, ParameterErrors) {
  pdfValue* integer = new_pdf_integer(0, 0, 1);
  // Adding to a non-array fails before the element is used, so a null element is fine here; the
  // message gives the kind number that was found.
  EXPECT_EQ(pdf_array_addelement(integer, nullptr), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "pdf_array_addelement : value is not an array but 4");
  pdfDictEntry* e = entry("K", 1);
  EXPECT_EQ(pdf_dictionary_addentry(nullptr, e), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "pdf_dictionary_addentry : value is null");
  free_pdf_dictentry(e);
  // An entry needs both a name and a value; each missing one has its own message, and the name is
  // checked first.
  EXPECT_EQ(new_pdf_dictentry(nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error_text(), "new_pdf_dictentry : name is NULL");
  EXPECT_EQ(new_pdf_dictentry("K", nullptr), nullptr);
  EXPECT_EQ(last_error_text(), "new_pdf_dictentry : value is NULL");
  // An integer passed as the stream is refused; the message gives the expected and the found kind
  // numbers.
  pdf_stream_set_dictionary(integer, integer);
  EXPECT_EQ(last_error_text(), "pdf_stream_set_dictionary : value is not a stream 10 but 4");
  free_pdf_value(integer);
}

// Out of memory: each constructor names its own failure, and nothing stays allocated (the
// sanitizer's leak check would tell).
TEST_F(value_test, ConstructorsReportTheAllocationThatFailed) {
  // fail_at counts allocations from 1 after it is set: 1 always fails inside new_pdf_value, 2
  // fails the payload behind the value, and 3 a stream's dictionary or an object stream's values
  // block.
  struct row {
    unsigned long fail_at;
    std::function<pdfValue*()> make;
    const char* text;
  };
  const row rows[] = {
      {1, [] { return new_pdf_null(0, 0); }, "new_pdf_value : error in allocating new value"},
      {1, [] { return new_pdf_integer(0, 0, 1); }, "new_pdf_value : error in allocating new value"},
      {2, [] { return new_pdf_string(0, 0, "ab", 2); }, "new_pdf_string : error allocating string"},
      {2, [] { return new_pdf_name(0, 0, "N"); }, "alloc_name : error allocating name"},
      {2, [] { return new_pdf_array(0, 0); }, "new_pdf_array : error allocating pdfArray"},
      {2, [] { return new_pdf_dictionary(0, 0); },
       "new_pdf_dictionary : error allocating pdfDictionary"},
      {2, [] { return new_pdf_stream(0, 0); }, "new_pdf_stream : error allocating pdfStream"},
      {3, [] { return new_pdf_stream(0, 0); }, "new_pdf_stream : error allocating dictionary"},
      {2, [] { return new_pdf_reference(0, 0, 1, 0); },
       "new_pdf_reference : error allocating pdfReference"},
      {2, [] { return new_pdf_objectstream(0, 0, 2); },
       "new_pdf_objectstream : error allocating pdfObjectStream"},
      {3, [] { return new_pdf_objectstream(0, 0, 2); },
       "new_pdf_objectstream : error allocating values"},
  };
  for (const row& r : rows) {
    // Clearing per row makes each row's expected text the only error on record.
    pdf_clear_error();
    pdf_alloc_fail_at(r.fail_at);
    // The streamed text labels which row failed, since all rows share one loop.
    EXPECT_EQ(r.make(), nullptr) << r.text;
    EXPECT_EQ(pdf_get_error(nullptr), PDFERR_MEMORY) << r.text;
    EXPECT_EQ(last_error_text(), r.text);
  }
}

// A container whose growth fails keeps its items and storage and stays usable.
TEST_F(value_test, FailedGrowthKeepsTheContainer) {
  pdfValue* array = new_pdf_array(0, 0);
  // Ten elements exactly fill the first block of 10 slots, so the next add must grow.
  for (int i = 0; i < 10; ++i) pdf_array_addelement(array, new_pdf_integer(0, 0, i));
  pdfValue* extra = new_pdf_integer(0, 0, 10);
  // The next allocation, the growth to 20 slots, is forced to fail.
  pdf_alloc_fail_at(1);
  EXPECT_EQ(pdf_array_addelement(array, extra), PDFERR_MEMORY);
  EXPECT_EQ(last_error_text(), "pdf_array_addelement : error allocating 20 dict entries");
  EXPECT_EQ(array->u.array->count, 10);
  EXPECT_EQ(array->u.array->capacity, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(array->u.array->items[i]->u.integer, i);
  // The failed add did not take extra, so the same value is added again once allocation works,
  // growing the array to 20.
  EXPECT_EQ(pdf_array_addelement(array, extra), 0);
  EXPECT_EQ(array->u.array->capacity, 20);
  free_pdf_value(array);

  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  // Keys "0" to "9" fill the dictionary's first 10 slots, so the next add must expand.
  for (int i = 0; i < 10; ++i) {
    pdfDictEntry* e = entry(std::to_string(i).c_str(), i);
    pdf_dictionary_addentry(dictionary, e);
    free_pdf_dictentry(e);
  }
  pdfDictEntry* e = entry("X", 10);
  pdf_alloc_fail_at(1);
  // The entry is refused before anything is moved out of it, so e still holds key and value for
  // the retry below.
  EXPECT_EQ(pdf_dictionary_addentry(dictionary, e), PDFERR_MEMORY);
  EXPECT_EQ(last_error_text(), "expand_dictionary : error allocating entries");
  EXPECT_EQ(dictionary->u.dictionary->count, 10);
  // Existing entries stay readable after the failed expansion.
  EXPECT_EQ(pdf_dictionary_get_kind(dictionary, "9", PDFTYPE_INTEGER)->u.integer, 9);
  EXPECT_EQ(pdf_dictionary_addentry(dictionary, e), 0);
  free_pdf_dictentry(e);
  EXPECT_EQ(pdf_dictionary_get_kind(dictionary, "X", PDFTYPE_INTEGER)->u.integer, 10);
  free_pdf_value(dictionary);
}

TEST_F(value_test, ReallocationFailureKeepsTheOldBlock) {
  // Eight bytes hold seven digits and their terminator.
  auto* block = static_cast<char*>(pdf_malloc(8));
  memcpy(block, "1234567", 8);
  pdf_alloc_fail_at(1);
  // Growing to 1 MiB with the next allocation forced to fail returns null and leaves the old block
  // allocated and unchanged, so the caller must still free it.
  EXPECT_EQ(pdf_realloc(block, 1 << 20), nullptr);
  EXPECT_STREQ(block, "1234567");
  pdf_free(block);
}

TEST_F(value_test, LastErrorRecordIsReplacedClearedAndCut) {
  // pdf_set_error takes a printf-style format and returns the code it records, so a caller can
  // return its result directly.
  EXPECT_EQ(pdf_set_error(PDFERR_IO, "first", "%d : %s", 2, "x"), PDFERR_IO);
  // A second call replaces the first record entirely; only the latest error is kept.
  EXPECT_EQ(pdf_set_error(PDFERR_GENERAL, "second", "text"), PDFERR_GENERAL);
  pdf_error_record record{};
  EXPECT_EQ(pdf_get_error(&record), PDFERR_GENERAL);
  EXPECT_STREQ(record.function, "second");
  EXPECT_STREQ(record.message, "text");
  EXPECT_EQ(record.code, PDFERR_GENERAL);

  std::string long_text(2000, 'm');
  // A 2000-character message and a 400-character function name come back cut to 1022 and 259
  // characters.
  pdf_set_error(PDFERR_GENERAL, std::string(400, 'f').c_str(), "%s", long_text.c_str());
  pdf_get_error(&record);
  EXPECT_EQ(strlen(record.message), 1022u);
  EXPECT_EQ(strlen(record.function), 259u);

  // After clearing, the code reads 0 and both texts are empty strings rather than stale ones.
  pdf_clear_error();
  EXPECT_EQ(pdf_get_error(&record), 0);
  EXPECT_STREQ(record.function, "");
  EXPECT_STREQ(record.message, "");
}

}  // namespace
