#include "service/request_binder.h"
#include "service/request_descriptors.h"

#include "service/json/json_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct sample_request {
  char* name;
  int32_t count;
  float ratio;
  char** tags;
  int32_t tag_count;
  int32_t* numbers;
  int32_t number_count;
  key_value_map headers;
  key_value_map* parts;
  int32_t part_count;
  int32_t flag;
  char* file;
};

const request_member k_sample_members[] = {
    {"name", offsetof(sample_request, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0,
     simple_string_checker, nullptr},
    {"count", offsetof(sample_request, count), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"ratio", offsetof(sample_request, ratio), 0, STORE_FLOAT, 0, MEMBER_INTEGER | MEMBER_REAL, 0,
     0, nullptr, nullptr},
    {"tags", offsetof(sample_request, tags), offsetof(sample_request, tag_count), STORE_TEXT, 0,
     MEMBER_STRING | MEMBER_MUST_BE_ARRAY, 1, 3, nullptr, nullptr},
    {"numbers", offsetof(sample_request, numbers), offsetof(sample_request, number_count),
     STORE_INT, 0, MEMBER_INTEGER | MEMBER_MAY_BE_ARRAY, 0, 100, nullptr, nullptr},
    {"headers", offsetof(sample_request, headers), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0,
     nullptr, nullptr},
    {"parts", offsetof(sample_request, parts), offsetof(sample_request, part_count),
     STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT | MEMBER_MUST_BE_ARRAY, 0, 10, nullptr, nullptr},
    {"flag", offsetof(sample_request, flag), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0, nullptr, nullptr},
    {"file", offsetof(sample_request, file), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     filename_string_checker, nullptr},
};
const request_descriptor k_sample{"sample", sizeof(sample_request), 9, k_sample_members, nullptr};

class Binder : public ::testing::Test {
 protected:
  void SetUp() override {
    json_allocator_init(&allocator);
    strings = mem_cache_create(4096, 1024, 0);
    others = mem_cache_create(4096, 1024, 8);
  }
  void TearDown() override {
    mem_cache_free(strings);
    mem_cache_free(others);
  }
  int bind(const char* text, const request_descriptor& descriptor = k_sample) {
    error[0] = '\0';
    int row = 0;
    int column = 0;
    json_value* root = json_parse(&allocator, text, &row, &column);
    EXPECT_NE(root, nullptr) << text;
    if (root == nullptr) return -1;
    void* out = nullptr;
    int rc = bind_json_request(root, &out, &descriptor, error, strings, others);
    result = static_cast<sample_request*>(out);
    json_value_free(&allocator, root);
    return rc;
  }
  int bind_query(const std::vector<std::string>& pairs) {
    error[0] = '\0';
    std::string text;
    for (const std::string& piece : pairs) text.append(piece).push_back('\0');
    void* out = nullptr;
    int rc = bind_querystring_request(&k_sample, text.data(), static_cast<int>(pairs.size() / 2),
                                      &out, error, strings, others);
    result = static_cast<sample_request*>(out);
    return rc;
  }

  json_allocator allocator{};
  mem_cache* strings = nullptr;
  mem_cache* others = nullptr;
  char error[512] = {};
  sample_request* result = nullptr;
};

TEST_F(Binder, BindsEveryStorageKind) {
  ASSERT_EQ(bind(R"({"name":"a_1","count":7,"ratio":1.5,"tags":["x",null,"z"],"numbers":[1,2],
                       "headers":{"k":"v"},"parts":[{"a":"1","b":"2"},null,{"c":"3"}],"flag":true,"file":"con.txt"})"),
            0)
      << error;
  EXPECT_STREQ(result->name, "a_1");
  EXPECT_EQ(result->count, 7);
  EXPECT_FLOAT_EQ(result->ratio, 1.5f);
  ASSERT_EQ(result->tag_count, 3);
  EXPECT_STREQ(result->tags[0], "x");
  EXPECT_EQ(result->tags[1], nullptr);
  EXPECT_STREQ(result->tags[2], "z");
  ASSERT_EQ(result->number_count, 2);
  EXPECT_EQ(result->numbers[1], 2);
  ASSERT_EQ(result->headers.count, 1);
  EXPECT_STREQ(result->headers.pairs[0].key, "k");
  EXPECT_STREQ(result->headers.pairs[0].value, "v");
  ASSERT_EQ(result->part_count, 3);
  EXPECT_EQ(result->parts[0].count, 2);
  EXPECT_STREQ(result->parts[0].pairs[1].value, "2");
  EXPECT_EQ(result->parts[1].count, 0);
  EXPECT_STREQ(result->parts[2].pairs[0].key, "c");
  EXPECT_EQ(result->flag, 1);
  EXPECT_STREQ(result->file, "con.txt");
}

TEST_F(Binder, JsonMessages) {
  struct row {
    const char* body;
    int result;
    const char* message;
  } rows[] = {
      {R"({"count":1})", 4, "parse_json_request request sample missing element(s) : name"},
      {R"({})", 4, "parse_json_request request sample missing element(s) : name, count"},
      {R"({"name":"a","name":"b","count":1})", 4,
       "parse_json_request request sample  member name name specified more than once"},
      {R"({"nome":"a"})", 4, "parse_json_request request sample invalid member name nome"},
      {R"({"name":null,"count":1})", 4, "request sample member name json type null not allowed"},
      {R"({"name":"a","count":1.5})", 4,
       "request sample member count json type double not allowed"},
      {R"({"name":"a","count":"1"})", 4,
       "request sample member count json type string not allowed"},
      {R"({"name":"a","count":true})", 4, "request sample member count json type true not allowed"},
      {R"({"name":"a","count":{}})", 4, "request sample member count json type object not allowed"},
      {R"({"name":"a","count":[1]})", 4, "request sample member count unknown json type 7"},
      {R"({"name":"a","count":1,"tags":"x"})", 4, "request sample member tags must be an array"},
      {R"({"name":"a","count":1,"tags":[]})", 4,
       "parse_json_request request sample member tags array size 0 not within bounds min 1 max 3"},
      {R"({"name":"a","count":1,"tags":["a","b","c","d"]})", 4,
       "parse_json_request request sample member tags array size 4 not within bounds min 1 max 3"},
      {R"({"name":"a","count":1,"tags":[1]})", 4,
       "request sample member tags json type number not allowed"},
      {R"({"name":"a","count":1,"numbers":[[1]]})", 4,
       "request sample member numbers unknown json type 7"},
      {R"({"name":"a b","count":1})", 4,
       "simple_string_checker request sample member name invalid character 32"},
      {R"({"name":"a","count":1,"headers":{"x":1}})", 4,
       "objectmembers_to_key_value_pairs request sample element 1 is not a string"},
      {R"({"name":"a","count":1,"parts":[{},"x"]})", 4,
       "request sample member parts json type string not allowed"},
      {R"({"name":"a","count":1,"flag":1})", 4,
       "request sample member flag json type number not allowed"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(bind(r.body), r.result) << r.body;
    EXPECT_STREQ(error, r.message) << r.body;
  }
}

TEST_F(Binder, NullForAnOptionalMemberIsLeftZero) {
  ASSERT_EQ(bind(R"({"name":"a","count":2,"ratio":null,"tags":null,"file":null})"), 0) << error;
  EXPECT_EQ(result->ratio, 0.0f);
  EXPECT_EQ(result->tags, nullptr);
  EXPECT_EQ(result->tag_count, 0);
}

TEST_F(Binder, QueryMessages) {
  struct row {
    std::vector<std::string> pairs;
    int result;
    const char* message;
  } rows[] = {
      {{"name", "a", "count", "1234567"}, 0, ""},
      {{"name", "a", "count", "-123456"}, 0, ""},
      {{"name", "a", "count", "12345678"}, 4, "request sample member count value too large"},
      {{"name", "a", "count", "-1234567"}, 4, "request sample member count value too large"},
      {{"name", "a", "count", "4294967297"}, 4, "request sample member count value too large"},
      {{"name", "a", "count", "12a"},
       4,
       "request sample member count character at index 3 is not valid for number"},
      {{"name", "a", "count", "1-"},
       4,
       "request sample member count character at index 2 is not valid for number"},
      {{"name", "a", "count", "-"},
       4,
       "validate_queryelement_type request sample member count invalid number with only - sign"},
      {{"name", "a", "count", "1", "count", "2"},
       4,
       "parse_querystring_request request sample  member name count specified more than once"},
      {{"name", "a", "bogus", "1"},
       4,
       "parse_querystring_request request sample invalid member name bogus"},
      {{"count", "1"}, 4, "parse_querystring_request request sample missing element(s) : name"},
      {{"name", "a", "count", "1", "flag", "yes"},
       4,
       "validate_queryelement_type request sample member flag incorrect value for boolean type"},
      {{"name", "a", "count", "1", "numbers", "1"},
       1,
       "parse_querystring_request request sample member numbers array not allowed in query string "
       "parser"},
      {{"name", "a", "count", "1", "ratio", "1"},
       1,
       "validate_queryelement_type request sample member ratio jsontype is neither STRING nor INT"},
      {{"name", "a", "count", "1", "file", "aux"},
       4,
       "filename_string_checker request sample member file invalid filename aux"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(bind_query(r.pairs), r.result) << r.message;
    EXPECT_STREQ(error, r.message);
  }
  ASSERT_EQ(bind_query({"name", "a", "count", "-42", "flag", "false"}), 0);
  EXPECT_EQ(result->count, -42);
  EXPECT_EQ(result->flag, 0);
}

// A number that does not fit where its member keeps it is refused, never taken for another: an
// integer past 32 bits (a value, an array element, in a text member, in a nested object) and a real
// past the float range, however it is written; the ends of the ranges are taken whole.
TEST_F(Binder, NumbersThatDoNotFitTheirMemberAreRefused) {
  struct row {
    const char* body;
    const char* message;  // empty: bound
  } rows[] = {
      {R"({"name":"a","count":2147483647})", ""},
      {R"({"name":"a","count":-2147483648})", ""},
      {R"({"name":"a","count":2147483648})", "request sample member count value too large"},
      {R"({"name":"a","count":-2147483649})", "request sample member count value too large"},
      {R"({"name":"a","count":4294967297})", "request sample member count value too large"},
      {R"({"name":"a","count":0x100000001})", "request sample member count value too large"},
      {R"({"name":"a","count":040000000001})", "request sample member count value too large"},
      {R"({"name":"a","count":99999999999999999999999})",
       "request sample member count value too large"},
      {R"({"name":"a","count":1,"numbers":[1,4294967297]})",
       "request sample member numbers value too large"},
      {R"({"name":"a","count":1,"numbers":4294967297})",
       "request sample member numbers value too large"},
      {R"({"name":"a","count":1,"ratio":3.4e38})", ""},
      {R"({"name":"a","count":1,"ratio":4294967297})", ""},
      {R"({"name":"a","count":1,"ratio":3.5e38})", "request sample member ratio value too large"},
      {R"({"name":"a","count":1,"ratio":-1e39})", "request sample member ratio value too large"},
      {R"({"name":"a","count":1,"ratio":1.0e400})", "request sample member ratio value too large"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(bind(r.body), r.message[0] == '\0' ? 0 : 4) << r.body;
    EXPECT_STREQ(error, r.message) << r.body;
  }
  ASSERT_EQ(bind(R"({"name":"a","count":-2147483648,"numbers":[2147483647],"ratio":-3.4e38})"), 0)
      << error;
  EXPECT_EQ(result->count, INT32_MIN);
  EXPECT_EQ(result->numbers[0], INT32_MAX);
  EXPECT_FLOAT_EQ(result->ratio, -3.4e38f);

  // The members of the routes, through their own descriptors.
  struct route_row {
    const char* descriptor;
    const char* body;
    const char* message;
  } routes[] = {
      {"image/transform", R"({"number":4294967297,"operation":"rotate","angle":90})",
       "request image/transform member number value too large"},
      {"image/transform",
       R"({"number":1,"operation":"remove_lines","horz_lines":true,"remove_lines_minlength":4294967346})",
       "request image/transform member remove_lines_minlength value too large"},
      {"image/transform", R"({"number":1,"operation":"rotate","angle":4294967386})",
       "request image/transform member angle value too large"},
      {"output/create", R"({"images":[1,4294967297],"name":"x"})",
       "request output/create member images value too large"},
      {"output/create", R"({"images":[1],"name":"x","jpeg_quality":4294967346})",
       "request output/create member jpeg_quality value too large"},
      {"output/create", R"({"images":[1],"name":"x","stamping":{"xpos":1e39,"ypos":0}})",
       "request stamping member xpos value too large"},
      {"output/create", R"({"images":[1],"name":"x","stamping":{"xpos":0,"ypos":-1e39}})",
       "request stamping member ypos value too large"},
      {"acquire/file", R"({"max_pages":4294967296})",
       "request acquire/file member max_pages value too large"},
      {"acquire/folder", R"({"max_pages":4294967296})",
       "request acquire/folder member max_pages value too large"},
      {"acquire/file", R"({"pdf_options":{"dpi":4294967496}})",
       "request acquirepdf member dpi value too large"},
      {"twain/source/enable", R"({"max_pages":4294967296})",
       "request twain/source/enable member max_pages value too large"},
      {"twain/source/enable", R"({"extimageinfo":[4294967297]})",
       "request twain/source/enable member extimageinfo value too large"},
      {"twain/capabilities/get", R"({"capabilities":[4294967297]})",
       "request twain/capabilities/get member capabilities value too large"},
      {"rangedata",
       R"({"min_value":0,"max_value":4294967297,"step_size":1,"default_value":0,"current_value":0})",
       "request rangedata member max_value value too large"},
      {"reserve", R"({"name":"app","inactive_mins":4294967301})",
       "request reserve member inactive_mins value too large"},
  };
  for (const route_row& r : routes) {
    const request_descriptor* descriptor = find_request_descriptor(r.descriptor);
    ASSERT_NE(descriptor, nullptr) << r.descriptor;
    EXPECT_EQ(bind(r.body, *descriptor), 4) << r.body;
    EXPECT_STREQ(error, r.message) << r.body;
  }
}

TEST_F(Binder, FilenameChecker) {
  struct row {
    const char* text;
    const char* message;  // empty: accepted
  } rows[] = {
      {"aux", "filename_string_checker request r member m invalid filename aux"},
      {"Com1", "filename_string_checker request r member m invalid filename Com1"},
      {"lpt9", "filename_string_checker request r member m invalid filename lpt9"},
      {"   ", "filename_string_checker request r member m name contains only spaces"},
      {"a:b", "filename_string_checker request r member m invalid character 58"},
      {"a\x7f", "filename_string_checker request r member m invalid character 127"},
      {"\xC3\xA9", "filename_string_checker request r member m invalid character -61"},
      {"con.txt", ""},
      {"COM10", ""},
      {"", ""},
      {"scan 1.pdf", ""},
  };
  for (const row& r : rows) {
    error[0] = '\0';
    int rc = filename_string_checker("r", "m", r.text, 0, strings, others, error);
    EXPECT_EQ(rc, r.message[0] == '\0' ? 0 : 4) << r.text;
    EXPECT_STREQ(error, r.message) << r.text;
  }
}

TEST_F(Binder, TrimSpaces) {
  char text[] = "  a b  ";
  EXPECT_STREQ(trim_spaces(text), "a b");
  char blanks[] = "   ";
  EXPECT_STREQ(trim_spaces(blanks), "");
}

TEST_F(Binder, ReserveDescriptor) {
  const request_descriptor* reserve = find_request_descriptor("reserve");
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(bind(R"({"name":"app","inactive_mins":61})", *reserve), 4);
  EXPECT_STREQ(error, "inactive_mins must be in the range 1 to 60");
  EXPECT_EQ(bind(R"({"name":"","inactive_mins":60})", *reserve), 4);
  EXPECT_STREQ(error, "reserve_request : name cannot be blank");
  ASSERT_EQ(bind(R"({"name":"app","inactive_mins":60})", *reserve), 0) << error;
  auto* data = reinterpret_cast<reserve_request_data*>(result);
  EXPECT_STREQ(data->name, "app");
  EXPECT_EQ(data->inactive_mins, 60);
}

TEST_F(Binder, EveryRouteWithAParserHasADescriptor) {
  const route_entry* rows = route_table();
  for (int i = 0; i < ROUTE_COUNT; ++i) {
    // The capability set's body is bound by a parser of its own, through the value descriptors.
    if (rows[i].parser == parse_setcapabilities_request) continue;
    if (rows[i].parser != nullptr) {
      EXPECT_NE(find_request_descriptor(rows[i].path), nullptr) << rows[i].path;
    }
  }
  EXPECT_EQ(find_route_by_path("twain/capabilities/set")->parser, parse_setcapabilities_request);
  EXPECT_NE(find_request_descriptor("acquirepdf"), nullptr);
  EXPECT_NE(find_request_descriptor("rangedata"), nullptr);
  EXPECT_NE(find_request_descriptor("enumdata"), nullptr);
}

}  // namespace
