#include "service/routes.h"

#include "documents/document_store.h"
#include "documents/image_requests.h"
#include "service/request_dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Routes, MethodNames) {
  EXPECT_STREQ(request_method_name(0), "none");
  EXPECT_STREQ(request_method_name(5), "twain/source/scan");
  EXPECT_STREQ(request_method_name(33), "release");
  EXPECT_STREQ(request_method_name(34), "unknown");
  EXPECT_STREQ(request_method_name(35), "");
  EXPECT_STREQ(request_method_name(36), "unknown");
  EXPECT_STREQ(request_method_name(-1), "unknown");
}

TEST(Routes, TableRowsMatchTheirNames) {
  const route_entry* rows = route_table();
  for (int i = 0; i < ROUTE_COUNT; ++i) {
    EXPECT_STREQ(request_method_name(rows[i].method), rows[i].path);
    EXPECT_EQ(rows[i].header_count,
              rows[i].method == METHOD_INFO || rows[i].method == METHOD_RESERVE ? 0 : 1);
  }
  EXPECT_EQ(find_route_by_id(METHOD_SOURCE_SCAN), nullptr);
  EXPECT_EQ(route_max_body_size(METHOD_RESERVE), 10240u);
  EXPECT_EQ(route_max_body_size(METHOD_SOURCE_SCAN), 0u);
}

TEST(Routes, LookupRoute) {
  int method = -1;
  EXPECT_EQ(lookup_route("image/get", plat_http_verb::get, &method), 0);
  EXPECT_EQ(method, METHOD_IMAGE_GET);
  EXPECT_EQ(lookup_route("image/get", plat_http_verb::post, &method), 405);
  EXPECT_EQ(lookup_route("Image/get", plat_http_verb::get, &method), 404);
  EXPECT_EQ(lookup_route(nullptr, plat_http_verb::get, &method), 404);
  method = -1;
  EXPECT_EQ(lookup_route("reserve", plat_http_verb::options, &method), 0);
  EXPECT_EQ(method, -1);
}

TEST(Routes, TokenValidator) {
  char error[512] = {};
  set_current_token("");
  EXPECT_EQ(validate_app_token("x-quillscan-token", "abc", error), 4);
  EXPECT_STREQ(error, "validate_app_token header x-quillscan-token not valid");
  set_current_token("6f1c2a3e-aaaa-bbbb-cccc-0123456789ab");
  EXPECT_EQ(validate_app_token("X-QuillScan-Token", "6f1c2a3e-aaaa-bbbb-cccc-0123456789ab", error),
            0);
  EXPECT_EQ(validate_app_token("x-quillscan-token", "6F1C2A3E-AAAA-BBBB-CCCC-0123456789AB", error),
            4);
  EXPECT_EQ(validate_app_token("x-quillscan-token", "", error), 4);
  EXPECT_STREQ(error, "validate_app_token header x-quillscan-token value is blank");
  EXPECT_EQ(validate_app_token("x-other", "v", error), 4);
  EXPECT_STREQ(error, "validate_app_token header x-other not expected");
  EXPECT_EQ(validate_app_token(nullptr, "v", error), 4);
  EXPECT_STREQ(error, "validate_app_token header is NULL");
  set_current_token("");
}

class DoRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
  }
  void TearDown() override {
    free_request_context(&context);
    free_response_jsonstream(&response);
  }
  json_allocator allocator{};
  request_context context{};
  api_response response{};
  void* parsed = nullptr;
};

TEST_F(DoRequest, ParserRules) {
  struct row {
    int method;
    const char* data;
    int result;
    const char* message;
  } rows[] = {
      {METHOD_RELEASE, "{}", 1,
       "quillscan_parse_request  method 33 data_len 2 but no parser defined"},
      {METHOD_RELEASE, nullptr, 0, ""},
      {METHOD_IMAGE_GET, nullptr, 1,
       "quillscan_parse_request method 20 data_len 0 but have parser defined"},
      {METHOD_INFO, "?a=1", 1,
       "quillscan_parse_request  method 1 data_len 4 but no parser defined"},
      {METHOD_SOURCE_SCAN, "{}", 1, "quillscan_do_request method 5 unknown"},
      {METHOD_RESERVE, R"({"name":})", 1, "parse_request : error parsing json row 0 col 8"},
      {METHOD_RESERVE, "[1]", 1, "parse_request : json is not an object"},
      {METHOD_RESERVE, R"({"name":"app"})", 0, ""},
      {METHOD_IMAGE_GET, "?a=%00", 1,
       "parse_request error from parse_http_query_string 22 for data ?a=%00"},
      {METHOD_IMAGE_GET, "?&&", 1,
       "parse_request query_elements == NULL || num_elements == 0 data ?&&"},
      {METHOD_IMAGE_GET, "?appref=x&b=1", 4,
       "parse_querystring_request request image/get invalid member name b"},
      {METHOD_IMAGE_GET, "?appref=x%41", 4,
       "parse_querystring_request request image/get missing element(s) : number"},
      {METHOD_IMAGE_GET, "?number=1&appref=x%41", 4, "image/get invalid number"},
  };
  for (const row& r : rows) {
    parsed = nullptr;
    int length = r.data != nullptr ? static_cast<int>(std::string(r.data).size()) : 0;
    EXPECT_EQ(quillscan_do_request(r.method, &context, r.data, length, &parsed), r.result)
        << r.message;
    EXPECT_STREQ(context.error, r.message);
  }
  // With a page stored the number names it; the text arrives decoded.
  char error[512] = "";
  ASSERT_EQ(init_document_store("test", error), 0) << error;
  char path[260];
  ASSERT_EQ(open_document_store(error, path, sizeof path), 0) << error;
  document_info info{1, 1, 8, 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0};
  ASSERT_EQ(add_new_document(1, "page", 4, &info, sizeof info, nullptr, 0, error), 0) << error;
  const std::string query = "?number=1&appref=x%41";
  ASSERT_EQ(quillscan_do_request(METHOD_IMAGE_GET, &context, query.c_str(),
                                 static_cast<int>(query.size()), &parsed),
            0)
      << context.error;
  EXPECT_EQ(static_cast<image_get_request_data*>(parsed)->number, 1);
  EXPECT_STREQ(static_cast<image_get_request_data*>(parsed)->appref, "xA");
  close_document_store(nullptr);
  free_document_store();
}

}  // namespace
