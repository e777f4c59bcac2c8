/*
 * Drives the JSON parser through failing_allocator and checks the tree it builds, the row and
 * column it reports when it refuses a text, and that an allocation failure at any point leaks
 * nothing. The parsed helper owns one parse: its constructor calls json_parse with its own heap,
 * and its destructor frees the tree with that same heap, so each test reads tree, row and column
 * between the two. Tests reach the values through the container accessors and also cover the
 * nesting caps and the conversion of numbers to 64-bit integers.
 */
#include "service/json/json_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "tests/json/test_allocator.h"

namespace {

struct parsed {
  json_value* tree = nullptr;
  // Row and column start at -1 so that a reported position of 0, 0 (as for an empty text) is told
  // apart from one never written.
  int row = -1;
  int column = -1;
  // The heap is a member, so the destructor body frees the tree while the heap still lives; after
  // a failed parse the tree is null and is still handed to json_value_free.
  failing_allocator heap;

  explicit parsed(const std::string& text) {
    tree = json_parse(&heap, text.c_str(), &row, &column);
  }
  ~parsed() { json_value_free(&heap, tree); }
};

// A depth of 3 gives "[[[]]]", the innermost array counting as one level.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth counts the innermost empty object and must be at least 1: depth 3 loops twice and gives
// {"a":{"a":{}}}.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// Each row must yield no tree and the zero-based row and column of the refusal; a lone scalar such
// as 5 is refused at its first character, and "[1,]" at column 3, the ']' after the trailing
// comma.
TEST(JsonParser, Failures) {
  struct {
    std::string text;
    int row, column;
  } rows[] = {
      {"", 0, 0},
      {"   ", 0, 3},
      {"5", 0, 0},
      {"{\"name\":}", 0, 8},
      {"[1,]", 0, 3},
      {"{\"a\":1,}", 0, 7},
      {"[1 2]", 0, 3},
      {"[1] #", 0, 4},
      {"[1]]", 0, 3},
      {"{\"a\":1}\n{", 1, 8},  // a line feed keeps its column
      {"[\n1,\n,2]", 2, 3},
      {"[abc]", 0, 1},
      {"{null: 1}", 0, 1},
      {"{1: 1}", 0, 1},
      {"[\"a\" \"\\q\"]", 0, 1},  // the joined literal began at "a"
      {"[1,,2]", 0, 3},
      {"{\"a\" 1}", 0, 5},
  };
  // Each expectation streams the text, so a failing row names itself.
  for (const auto& row : rows) {
    parsed p(row.text);
    EXPECT_EQ(p.tree, nullptr) << row.text;
    EXPECT_EQ(p.row, row.row) << row.text;
    EXPECT_EQ(p.column, row.column) << row.text;
  }
}

// A null allocator or a null text gives no tree and must leave row and column untouched; they
// start at 7 to show that.
TEST(JsonParser, NullArgumentsLeaveOutputsAlone) {
  json_allocator heap;
  json_allocator_init(&heap);
  int row = 7, column = 7;
  EXPECT_EQ(json_parse(nullptr, "{}", &row, &column), nullptr);
  EXPECT_EQ(json_parse(&heap, nullptr, &row, &column), nullptr);
  EXPECT_EQ(row, 7);
  EXPECT_EQ(column, 7);
}

TEST(JsonParser, EmptyContainersAndScalars) {
  parsed object("{}");
  ASSERT_NE(object.tree, nullptr);
  EXPECT_EQ(object.tree->kind, json_kind::object);
  EXPECT_EQ(object.tree->u.container->count, 0u);
  EXPECT_EQ(object.row, 0);
  // Block and line comments are skipped before and after the value.
  parsed array(" /* c */ [] // done");
  ASSERT_NE(array.tree, nullptr);
  EXPECT_EQ(array.tree->kind, json_kind::array);

  // 2147483648 stays an integer past 32 bits, 0x1F is read as hex 31, and 1e3 becomes the integer
  // 1000 while 1e300 and -1e-5 stay real.
  parsed values("[2147483648, 1.5, 1e3, -7, 0x1F, null, true, false, \"s\", {}, [], 1e300, -1e-5]");
  ASSERT_NE(values.tree, nullptr);
  struct {
    json_kind kind;
    int64_t integer;
    double real;
  } expected[] = {
      {json_kind::integer, 2147483648, 0},
      {json_kind::real, 0, 1.5},
      {json_kind::integer, 1000, 0},
      {json_kind::integer, -7, 0},
      {json_kind::integer, 31, 0},
      {json_kind::null_value, 0, 0},
      {json_kind::true_value, 1, 0},
      {json_kind::false_value, 0, 0},
      {json_kind::string, 0, 0},
      {json_kind::object, 0, 0},
      {json_kind::array, 0, 0},
      {json_kind::real, 0, 1e300},
      {json_kind::real, 0, -1e-5},
  };
  ASSERT_EQ(values.tree->u.container->count, std::size(expected));
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    json_value* v = json_array_element_at(values.tree, i);
    EXPECT_EQ(v->kind, expected[i].kind) << i;
    // Only reals compare u.real; strings and containers have no scalar to compare, and null, true
    // and false compare u.integer, so true must hold 1 and the other two 0.
    if (v->kind == json_kind::real) {
      EXPECT_EQ(v->u.real, expected[i].real) << i;
    } else if (v->kind != json_kind::string && v->kind != json_kind::array &&
               v->kind != json_kind::object) {
      EXPECT_EQ(v->u.integer, expected[i].integer) << i;
    }
  }
  EXPECT_STREQ(json_array_element_at(values.tree, 8)->u.string->text, "s");
}

// Integers are held whole: the binder refuses one too large for its member, instead of taking
// its low 32 bits for another number.
TEST(JsonParser, IntegersAreHeldWholeToTheEndsOf64Bits) {
  struct {
    double in;
    int64_t out;
  } rows[] = {
      {2147483648.0, 2147483648},
      {4294967296.0, 4294967296},
      {4294967297.0, 4294967297},
      {-1.9, -1},
      {1.9, 1},
      {-2147483649.0, -2147483649},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {1e19, INT64_MAX},
      {-1e300, INT64_MIN},
      {HUGE_VAL, INT64_MAX},
      {-HUGE_VAL, INT64_MIN},
      {NAN, 0},
  };
  // The conversion truncates toward zero (-1.9 gives -1), clamps anything past either end to
  // INT64_MAX or INT64_MIN, including 2^63 itself and the infinities, and turns NaN into 0.
  for (const auto& row : rows) EXPECT_EQ(json_double_to_integer(row.in), row.out) << row.in;
  // Parsed integers keep all 64 bits: 0x100000001 gives 4294967297, and a decimal too large for 64
  // bits clamps to INT64_MAX.
  parsed whole("[4294967297, -4294967386, 0x100000001, 99999999999999999999999]");
  ASSERT_NE(whole.tree, nullptr);
  const int64_t held[] = {4294967297, -4294967386, 4294967297, INT64_MAX};
  for (uint32_t i = 0; i < std::size(held); ++i)
    EXPECT_EQ(json_array_element_at(whole.tree, i)->u.integer, held[i]) << i;
}

TEST(JsonParser, DuplicateMembersStayInOrder) {
  // Keys may be unquoted; both members named a are kept, in text order, and the quoted key with a
  // space is found at index 2.
  parsed p("{a: 1, a: 2, \"b c\": {x: [true]}}");
  ASSERT_NE(p.tree, nullptr);
  ASSERT_EQ(p.tree->u.container->count, 3u);
  EXPECT_STREQ(json_object_member_at(p.tree, 0)->key->text, "a");
  EXPECT_EQ(json_object_member_at(p.tree, 0)->value->u.integer, 1);
  EXPECT_STREQ(json_object_member_at(p.tree, 1)->key->text, "a");
  EXPECT_EQ(json_object_member_at(p.tree, 1)->value->u.integer, 2);
  EXPECT_EQ(json_object_find(p.tree, "b c"), 2);
  json_value* inner = json_object_member_at(p.tree, 2)->value;
  EXPECT_EQ(json_array_element_at(json_object_member_at(inner, 0)->value, 0)->kind,
            json_kind::true_value);
}

TEST(JsonParser, JoinedLiteralsAndLongStrings) {
  std::string long_text(5000, 'q');
  // Two adjacent string literals join into one value, a comment may sit between key and colon, and
  // a 5000-byte key and value survive whole.
  parsed p("{\"k\" /* key */ : \"ab\" \"cd\", \"" + long_text + "\": \"" + long_text + "\"}");
  ASSERT_NE(p.tree, nullptr);
  EXPECT_STREQ(json_object_member_at(p.tree, 0)->value->u.string->text, "abcd");
  EXPECT_EQ(std::string(json_object_member_at(p.tree, 1)->key->text), long_text);
  EXPECT_EQ(std::string(json_object_member_at(p.tree, 1)->value->u.string->text), long_text);
}

TEST(JsonParser, NestingLimits) {
  // 97 nested arrays parse and 98 do not; the 98 '[' fill columns 0 to 97, so the refusal lands at
  // column 98, the first ']'.
  parsed arrays_ok(nested_arrays(97));
  EXPECT_NE(arrays_ok.tree, nullptr);
  parsed arrays_deep(nested_arrays(98));
  EXPECT_EQ(arrays_deep.tree, nullptr);
  EXPECT_EQ(arrays_deep.column, 98);  // the first ']' finds no room for the empty elements
  // Objects are capped lower: 33 levels parse and 34 do not.
  parsed objects_ok(nested_objects(33));
  EXPECT_NE(objects_ok.tree, nullptr);
  parsed objects_deep(nested_objects(34));
  EXPECT_EQ(objects_deep.tree, nullptr);
  // A depth far beyond the cap is refused as well.
  parsed very_deep(nested_arrays(100000));
  EXPECT_EQ(very_deep.tree, nullptr);
  // Mixed: an array of objects inside arrays, well within the limit.
  parsed mixed("[[{\"a\":[{\"b\":[1,2,{\"c\":null}]}]}]]");
  EXPECT_NE(mixed.tree, nullptr);
}

TEST(JsonParser, OutOfMemoryAnywhereLeaksNothing) {
  const std::string text =
      "{\"name\": \"scanner\", list: [1, 2.5, \"three\", [true, false, null], {\"x\": {}}],"
      " \"long\": \"" +
      std::string(300, 'z') + "\", a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}";
  failing_allocator probe;
  // A first parse with no fault counts in probe.requests how many allocations the text needs; row
  // and column may be null here.
  json_value* whole = json_parse(&probe, text.c_str(), nullptr, nullptr);
  ASSERT_NE(whole, nullptr);
  json_value_free(&probe, whole);
  // Each run fails the n-th request and every one after it, so every allocation point is hit once;
  // the parse must then give no tree, and anything it left unfreed shows up under the leak
  // checker.
  for (long n = 1; n <= probe.requests; ++n) {
    failing_allocator heap;
    heap.fail_at = n;
    int row = -1, column = -1;
    json_value* tree = json_parse(&heap, text.c_str(), &row, &column);
    EXPECT_EQ(tree, nullptr) << n;
    json_value_free(&heap, tree);
  }
}

}  // namespace
