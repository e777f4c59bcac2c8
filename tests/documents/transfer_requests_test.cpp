// output/upload served in this process: its request check, and its answers to what the loopback
// server says, for an output the store holds.
#include "documents/transfer_requests.h"

#include "documents/document_store.h"
#include "service/error_text.h"
#include "service/json/json_parser.h"
#include "service/routes.h"
#include "tests/loopback/loopback_server.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Each test gets its own TMPDIR pointing at a temporary folder, a freshly opened store, a request
// context and response, and a loopback server; TearDown releases them in reverse order and
// restores TMPDIR.
class transfer_requests_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // The optional distinguishes a TMPDIR that was unset, which TearDown unsets again, from one
    // set to a value.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // The JSON allocators are set up before bind parses request bodies.
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    ASSERT_EQ(init_document_store("test", error), 0) << error;
    ASSERT_EQ(open_document_store(error, nullptr, 0), 0) << error;
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
  }
  void TearDown() override {
    free_request_context(&context);
    free_response_jsonstream(&response);
    close_document_store(nullptr);
    free_document_store();
    if (saved_tmpdir)
      setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Binds the JSON body of a method: the bound structure, or nullptr with the refusal in error.
  void* bind(const char* method, const std::string& text, int* rc = nullptr) {
    int row = 0;
    int column = 0;
    json_value* root = json_parse(&allocator, text.c_str(), &row, &column);
    EXPECT_NE(root, nullptr) << text;
    void* out = nullptr;
    // Cleared so a refusal left by an earlier bind cannot pass for this one.
    error[0] = '\0';
    // Bound strings and other data go into the context's memory, so the structure stays usable
    // until the context is freed.
    int result = bind_json_request(root, &out, find_request_descriptor(method), error,
                                   context.string_mem, context.other_mem);
    json_value_free(&allocator, root);
    if (rc != nullptr) *rc = result;
    // Any nonzero result yields nullptr, and the code reaches the caller through rc; the refusals
    // below expect 4.
    return result == 0 ? out : nullptr;
  }

  // Writes the bytes to a file in the temporary folder and registers it as an output under name.
  void add_output_of(const std::string& name, const std::string& bytes, int32_t format) {
    std::string path = tmp / (name + ".out");
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(add_output(name.c_str(), path.c_str(), format, error), 0) << error;
  }

  // Runs output/upload; the handler's result.
  int upload(const std::string& body) {
    void* request = bind("output/upload", body);
    EXPECT_NE(request, nullptr) << error;
    // Reset before each call, so what the handler leaves in status belongs to this upload alone.
    status = request_status{METHOD_OUTPUT_UPLOAD, REQUEST_SUCCESS, nullptr};
    return uploadoutput_request(&context, request, &status, &response);
  }

  std::string put_to(const std::string& path, const std::string& extra = {}) {
    // extra is spliced after the url and must begin with a comma: put_to("/x",
    // R"(,"appref":"u1")") gives {"name":"scan","method":"put","url":"…","appref":"u1"}.
    return R"({"name":"scan","method":"put","url":")" + server.url(path) + "\"" + extra + "}";
  }

  std::string answer() const {
    // A buffer-prepared response is read as its raw bytes, anything else as its JSON text;
    // response_json_text takes a non-const pointer, hence the cast.
    if (response.source.prepare == buffer_data_prepare)
      return std::string(response.buffer, response.buffer_size);
    return response_json_text(const_cast<api_response*>(&response));
  }

  temp_folder tmp;
  std::optional<std::string> saved_tmpdir;
  json_allocator allocator{};
  request_context context{};
  api_response response{};
  request_status status{};
  char error[ERROR_TEXT_SIZE] = {};
  // Declared last, so the server is destroyed before the response, context and folder.
  loopback_server server;
};

TEST_F(transfer_requests_test, UploadRequestRefusals) {
  const std::string url = R"("url":"http://127.0.0.1:1/")";
  struct {
    std::string body;
    const char* text;
  } rows[] = {
      {R"({"name":"o",)" + url + R"(,"method":"put","multi_part":true})",
       "uploadoutput multi-part only applicable to POST method"},
      {R"({"name":"o",)" + url + "}", "uploadoutput method must be put or post"},
      {R"({"name":"o",)" + url + R"(,"method":"GET"})",
       "uploadoutput only put/post methods supported not GET"},
      {R"({"name":"o",)" + url + R"(,"method":"post","multi_part":true})",
       "uploadoutput filepart_name must be provided if multi-part POST"},
      {R"({"name":"o",)" + url + R"(,"method":"post","multi_part":true,"filepart_name":"  "})",
       "uploadoutput filepart_name must be provided if multi-part POST"},
      {R"({"name":"o",)" + url +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{}]})",
       "uploadoutput num_addl_parts is 1 but addl_parts is NULL"},
      {R"({"name":"o",)" + url +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{"name":"a"}]})",
       "output/upload addl_part index 1 'data' not provided"},
      {R"({"name":"o",)" + url +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{"name":"a","data":"1"},{"data":"2"}]})",
       "output/upload addl_part index 2 'name' not provided"},
      {R"({"name":"o",)" + url + R"(,"method":"post","addl_parts":[{"name":"a","data":"1"}]})",
       "uploadoutput multi-part is false but addl_parts have been included"},
      {R"({"name":"  ",)" + url + R"(,"method":"put"})", "uploadoutput name cannot be blank"},
      {R"({"name":"o","url":"  ","method":"put"})", "uploadoutput url cannot be blank"},
      {R"({"name":"o","url":"ftp://x/","method":"put"})", "uploadoutput only http supported"},
      {R"({"name":"o",)" + url + R"(,"method":"put","headers":{"X-A":"1","  ":"2"}})",
       "uploadoutput header at index 2 is blank"},
      {R"({"name":"o",)" + url + R"(,"method":"put","headers":{"X-A":"1\r\nX-B: 2"}})",
       "uploadoutput header at index 1 holds a line break"},
  };
  // Every row must be refused with code 4 and exactly its message; indexes in the messages count
  // from 1, as the second header, the blank one, is index 2.
  for (const auto& row : rows) {
    int rc = 0;
    EXPECT_EQ(bind("output/upload", row.body, &rc), nullptr) << row.body;
    EXPECT_EQ(rc, 4) << row.body;
    EXPECT_STREQ(error, row.text) << row.body;
  }
  // What the checker trims stays trimmed.
  auto* data = static_cast<output_upload_request*>(
      bind("output/upload",
           R"({"name":" o ","url":" http://h/ ","method":" post ","multi_part":true,)"
           R"("filepart_name":" f ","headers":{" X-A ":"1"},"options":{"TIMEOUT":"3"}})"));
  // The body's values were given with surrounding spaces; the bound structure holds them trimmed.
  ASSERT_NE(data, nullptr) << error;
  EXPECT_STREQ(data->name, "o");
  EXPECT_STREQ(data->url, "http://h/");
  EXPECT_STREQ(data->method, "post");
  EXPECT_STREQ(data->filepart_name, "f");
  EXPECT_STREQ(data->headers.pairs[0].key, "X-A");
  EXPECT_EQ(data->options.count, 1);
}

TEST_F(transfer_requests_test, DownloadRequestRefusals) {
  const std::string url = R"("url":"http://127.0.0.1:1/")";
  struct {
    std::string body;
    const char* text;
  } rows[] = {
      {R"({"url":"  ","method":"get"})", "download url cannot be blank"},
      {R"({"url":"file:///etc/passwd","method":"get"})", "download only http supported"},
      {R"({)" + url + "}", "download method must be get or post"},
      {R"({)" + url + R"(,"method":"put"})", "download only get/post methods supported not put"},
      {R"({)" + url + R"(,"method":"post","query_string":"a=1"})",
       "download query_string can only be provided with get method"},
      {R"({)" + url + R"(,"method":"get","multi_part":true})",
       "download multi-part only applicable to POST method"},
      {R"({)" + url + R"(,"method":"post","parts":[{"name":"a","data":"1"}]})",
       "download multi-part is false but parts have been included"},
      {R"({)" + url + R"(,"method":"post","multi_part":true,"parts":[{}]})",
       "acquire/download addl_part index 1 'name' and 'data' not provided"},
      {R"({)" + url + R"(,"method":"post","multi_part":true,"parts":[{"name":"a","data":"1"},{}]})",
       "acquire/download addl_part index 2 'name' and 'data' not provided"},
      {R"({)" + url + R"(,"method":"get","headers":{"":"1"}})",
       "download header at index 1 is blank"},
  };
  // Same pattern for acquire/download: each row refused with code 4 and its exact text.
  for (const auto& row : rows) {
    int rc = 0;
    EXPECT_EQ(bind("acquire/download", row.body, &rc), nullptr) << row.body;
    EXPECT_EQ(rc, 4) << row.body;
    EXPECT_STREQ(error, row.text) << row.body;
  }
  auto* data = static_cast<download_acquire_request*>(
      bind("acquire/download", R"({"url":" http://h/ ","method":" get ","query_string":" a=1 ",)"
                               R"("pdf_options":{"bitonal":true}})"));
  ASSERT_NE(data, nullptr) << error;
  EXPECT_STREQ(data->url, "http://h/");
  EXPECT_STREQ(data->method, "get");
  EXPECT_STREQ(data->query_string, "a=1");
  // bitonal true in pdf_options binds as 1 bit per pixel.
  EXPECT_EQ(data->pdf.bpp, 1);
}

TEST_F(transfer_requests_test, ContentTypesThatFit) {
  struct {
    const char* given;
    const char* kept;
  } rows[] = {
      {nullptr, "text/plain"},
      {"", "text/plain"},
      {"application/json", "application/json"},
      {"text/plain; charset=utf-8; format=flowed", "text/plain"},
      {"application/vnd.example.a-very-long-type+json; v=1", "application/octet-stream"},
      {"application/vnd.example.a-very-long-type+json", "application/octet-stream"},
      {"text/html\rX-Evil: 1", "application/octet-stream"},
      {"0123456789012345678901234567890", "0123456789012345678901234567890"},
  };
  // From the rows: null or empty gives text/plain, parameters after the first ';' are dropped, and
  // a type that is too long or holds a line break becomes application/octet-stream. The
  // 31-character type is kept whole.
  for (const auto& row : rows) {
    char out[RESPONSE_CONTENT_TYPE_SIZE];
    fit_content_type(row.given, out, sizeof out);
    EXPECT_STREQ(out, row.kept) << (row.given ? row.given : "NULL");
  }
}

TEST_F(transfer_requests_test, UploadAnswers) {
  add_output_of("scan", std::string(5000, 't'), OUTPUT_FORMAT_TIFF);
  const std::string gzip_abc(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03KLJ\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
  struct {
    loopback_answer server;
    std::string extra;
    const char* answer;
    const char* content_type;
  } rows[] = {
      {http_answer(201, "Created"), "",
       R"({"method":"output/upload","status":"failure","status_code":201,"status_desc":"Created"})",
       "application/json"},
      {raw_answer("HTTP/1.1 202\r\nContent-Length: 0\r\n\r\n"), "",
       R"({"method":"output/upload","status":"failure","status_code":202,"status_desc":""})",
       "application/json"},
      {http_answer(200, "OK", R"({"id":7})", {{"Content-Type", "application/json"}}), "",
       R"({"id":7})", "application/json"},
      {http_answer(200, "OK", "fine",
                   {{"Content-Type", "text/plain; charset=utf-8; format=flowed"}}),
       "", "fine", "text/plain"},
      {http_answer(200, "OK", "no type"), "", "no type", "text/plain"},
      {http_answer(200, "OK"), "", R"({"method":"output/upload","status":"success"})",
       "application/json"},
      // What arrived is relayed, not what the header announced (here the encoded length).
      {http_answer(200, "OK", gzip_abc, {{"Content-Encoding", "gzip"}}),
       R"(,"options":{"ACCEPT_ENCODING":"gzip"})", "abc", "text/plain"},
  };
  // The context and response are freed and set up again each row, so one row's answer and error
  // never carry into the next.
  for (auto& row : rows) {
    server.script(row.server);
    free_response_jsonstream(&response);
    free_request_context(&context);
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    // A failure answer from the server still returns 0; only the answer's text differs.
    ASSERT_EQ(upload(put_to("/put", row.extra)), 0) << context.error;
    EXPECT_EQ(answer(), row.answer);
    EXPECT_STREQ(response.content_type, row.content_type);
    EXPECT_STREQ(context.error, "");
  }
  // Every request the server received carried the output's full 5000 bytes.
  for (const loopback_request& request : server.requests())
    EXPECT_EQ(request.body, std::string(5000, 't'));
}

TEST_F(transfer_requests_test, UploadOfAnUnknownOutputOrToAClosedPort) {
  // An unknown output name is refused before any connection, so the server sees no request and the
  // appref is echoed.
  ASSERT_EQ(upload(put_to("/x", R"(,"appref":"u1")")), 0);
  EXPECT_EQ(answer(), R"({"method":"output/upload","status":"failure","appref":"u1",)"
                      R"("description":"output name is not valid"})");
  EXPECT_EQ(server.request_count(), 0u);

  add_output_of("scan", "bytes", OUTPUT_FORMAT_PDF);
  uint16_t port = 0;
  {
    loopback_server gone;
    port = gone.port();
  }
  free_response_jsonstream(&response);
  free_request_context(&context);
  ASSERT_EQ(init_request_response_context(&context, &response), 0);
  ASSERT_EQ(upload(R"({"name":"scan","method":"put","url":"http://127.0.0.1:)" +
                   std::to_string(port) + R"(/"})"),
            0);
  std::string text = answer();
  // rfind at position 0 checks only the prefix, since the text after it comes from the transfer
  // library.
  EXPECT_EQ(
      text.rfind(R"({"method":"output/upload","status":"error","description":"curl_error )", 0), 0u)
      << text;
  // The handler returns 0, yet the status records an error rather than a failure.
  EXPECT_EQ(status.status, REQUEST_ERROR);
  EXPECT_STREQ(context.error, "");
}

}  // namespace
