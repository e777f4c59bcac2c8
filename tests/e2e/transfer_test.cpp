// HTTP transfers seen from the browser: output/upload and acquire/download against a loopback
// server in the test process, the answers they give, the progress and transfer events on the
// pulse stream, what the server receives, and what stays out of the logs and the temporary folder.
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

// The wait for one event line, for a folder to empty or for the loopback server, in milliseconds.
constexpr int k_event_limit_ms = 10000;

// True when text begins with start: rfind from position 0 can match only there.
bool starts_with(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

// Each test runs the child against a loopback server in this process, which answers as scripted
// and keeps the requests it got.
class Transfers : public reservation_fixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first; a server that failed to start stops the test here.
    reservation_fixture::SetUp();
    ASSERT_TRUE(server.ok());
    // Created before the child starts, since start_reserved points the child's TMPDIR here.
    std::filesystem::create_directories(temp_folder());
  }

  // The child's TMPDIR: downloads and outputs are made there.
  std::string temp_folder() const { return sandbox.root() + "/tmp"; }

  void start_reserved(env_list extra = {}) {
    // Added to whatever environment the test passes, so every child makes its temporary files in
    // the watched folder.
    extra.emplace_back("TMPDIR", temp_folder());
    start(std::move(extra));
    // Gives the token that the helpers below send with each request.
    reserve();
  }

  // Whether the temporary folder empties within the wait (an import ends after its events).
  bool temp_folder_empties() {
    // Polls until the folder is empty or the limit passes.
    return wait_until([&] { return files_in(temp_folder()).empty(); }, k_event_limit_ms);
  }

  // The event lines up to and including the first that holds `last`; progress events apart.
  std::vector<std::string> events_until(const std::string& last,
                                        std::vector<std::string>* progress = nullptr) {
    std::vector<std::string> lines;
    for (;;) {
      std::optional<std::string> line = next_event_line(k_event_limit_ms);
      // A line missing in time fails the test but returns what came, so the caller's own checks
      // still report.
      if (!line) {
        ADD_FAILURE() << "no event holding " << last;
        return lines;
      }
      // A line holding "bytes": is a progress event; it goes to progress when asked, else it is
      // dropped, and it never ends the wait.
      if (line->find(R"("bytes":)") != std::string::npos) {
        if (progress != nullptr) progress->push_back(*line);
        continue;
      }
      lines.push_back(*line);
      // Matching is by substring, so last can be any fragment of the wanted line.
      if (line->find(last) != std::string::npos) return lines;
    }
  }

  // The stored page count, through image/count (its status event read).
  int image_count() {
    raw_http_answer answer =
        exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}));
    // Each request also puts its status event on the stream; reading it here keeps it out of later
    // events_until calls.
    EXPECT_EQ(next_event_line(k_event_limit_ms).value_or(""),
              R"({"method":"image/count","status":"success"})");
    size_t at = answer.body.find(R"("image_count":)");
    // 14 is the length of "image_count":, so atoi starts at the number; -1 when the field is
    // missing.
    return at == std::string::npos ? -1 : std::atoi(answer.body.c_str() + at + 14);
  }

  std::string all_logs() const {
    std::string text;
    // Concatenates every file of the three log folders, so a text can be searched across all of
    // them.
    for (const char* log : {"http", "errors", "debug"})
      for (const std::string& name : files_in(sandbox.log_folder(log)))
        text += read_file(sandbox.log_folder(log) + "/" + name);
    return text;
  }

  // The answer's body of a POST with the token.
  std::string post(const std::string& path, const std::string& body) {
    raw_http_answer answer = with_token(path, body);
    // A wrong status fails the test, but the body is still returned for the caller's checks.
    EXPECT_EQ(answer.status, 200) << path << " " << body;
    return answer.body;
  }

  std::string url(const std::string& path) const { return server.url(path); }

  // Three 120 by 80 G4 pages with different seeds, so a page stored from each can be told apart.
  static std::string three_page_tiff() {
    fixtures::bytes data = fixtures::libtiff_file(
        false, {{.width = 120, .height = 80, .compression = fixtures::codec::g4},
                {.width = 120, .height = 80, .compression = fixtures::codec::g4, .seed = 2},
                {.width = 120, .height = 80, .compression = fixtures::codec::g4, .seed = 3}});
    return std::string(data.begin(), data.end());
  }

  // head_start supplies the status line and may put an interim answer before it; Content-Length
  // and Connection: close bound the body.
  static loopback_answer tiff_answer(const std::string& tiff, const std::string& head_start) {
    return raw_answer(head_start + "Content-Type: image/tiff\r\nContent-Length: " +
                      std::to_string(tiff.size()) + "\r\nConnection: close\r\n\r\n" + tiff);
  }

  // Expects the events of a download of the three-page TIFF with appref d1, into a store that
  // held `before` pages: transfer end first, then the request's own status (the same text), then
  // the pages and the completed event: the import starts only after the request's status is out.
  void expect_three_pages_imported(int before) {
    // Reads up to the completed event, with progress lines set aside.
    std::vector<std::string> lines = events_until(R"("status":"completed")");
    const std::string end = R"({"method":"acquire/download","appref":"d1","status":"success"})";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], end);
    EXPECT_EQ(lines[1], end) << "the request's status event comes before the import's events";
    // After the two status lines only the page events and the completion remain.
    lines.erase(lines.begin(), lines.begin() + 2);
    std::vector<std::string> expected;
    // Each page event counts the store's total and this import's pages: with before 3, page 2
    // gives image_count 5 and scanned_count 2.
    for (int page = 1; page <= 3; ++page)
      expected.push_back(R"({"method":"acquire/download","appref":"d1","data":{"image_count":)" +
                         std::to_string(before + page) + R"(,"scanned_count":)" +
                         std::to_string(page) + "}}");
    expected.push_back(
        R"({"method":"acquire/download","appref":"d1","status":"completed","data":{"image_count":)" +
        std::to_string(before + 3) + R"(,"acquired_count":3}})");
    EXPECT_EQ(lines, expected);
  }

  // Stores the pages of a TIFF through acquire/download (appref "pages"), its events read.
  void store_pages(const std::string& tiff) {
    // One scripted answer per download.
    server.script(tiff_answer(tiff, "HTTP/1.1 200 OK\r\n"));
    std::string answer = post("acquire/download", R"({"method":"get","url":")" + url("/pages.tif") +
                                                      R"(","appref":"pages"})");
    ASSERT_TRUE(starts_with(answer, R"({"method":"acquire/download","status":"success")"))
        << answer;
    // The transfer end, the request's own status, then the pages.
    events_until(R"("status":"completed")");
    // The import's temporary file must be gone before the caller goes on.
    ASSERT_TRUE(temp_folder_empties());
  }

  // Makes the output of every stored page: its size in bytes.
  long make_output(const std::string& name, const std::string& format, int pages) {
    std::string images;
    // Pages 1 to pages, so pages cannot exceed what is stored.
    for (int page = 1; page <= pages; ++page)
      images += (page > 1 ? "," : "") + std::to_string(page);
    std::string answer = post("output/create", R"({"images":[)" + images + R"(],"format":")" +
                                                   format + R"(","name":")" + name + R"("})");
    size_t at = answer.find(R"("size":)");
    EXPECT_NE(at, std::string::npos) << answer;
    // 7 is the length of "size":; a missing field fails the expectation and gives -1.
    return at == std::string::npos ? -1 : std::atol(answer.c_str() + at + 7);
  }

  // The output's bytes through output/get.
  std::string output_bytes(const std::string& name) {
    // base64=false asks for the raw bytes, comparable with what the server received.
    raw_http_answer answer = exchange(request("GET", "output/get?name=" + name + "&base64=false",
                                              {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  // Skips pending event lines until one that holds text, which is returned ("" on a time-out).
  std::string event_holding(const std::string& text) {
    for (;;) {
      std::optional<std::string> line = next_event_line(k_event_limit_ms);
      // Lines before the match are consumed and lost; a time-out gives "".
      if (!line) return "";
      if (line->find(text) != std::string::npos) return *line;
    }
  }

  std::string upload(const std::string& body) { return post("output/upload", body); }

  loopback_server server;
};

// Each row breaks one rule of output/upload; the child answers an error and sends nothing.
TEST_F(Transfers, UploadRequestsTheCheckRefuses) {
  start_reserved();
  const std::string to = R"("url":")" + url("/u") + "\"";
  struct {
    std::string body;
    const char* error;
  } rows[] = {
      {R"({"name":"o",)" + to + R"(,"method":"put","multi_part":true})",
       "uploadoutput multi-part only applicable to POST method"},
      {R"({"name":"o",)" + to + "}", "uploadoutput method must be put or post"},
      {R"({"name":"o",)" + to + R"(,"method":"post","multi_part":true})",
       "uploadoutput filepart_name must be provided if multi-part POST"},
      {R"({"name":"o",)" + to +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{}]})",
       "uploadoutput num_addl_parts is 1 but addl_parts is NULL"},
      {R"({"name":"o",)" + to +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{"name":"a"}]})",
       "output/upload addl_part index 1 'data' not provided"},
  };
  // The error text is compared whole, inside the fixed JSON around it.
  for (const auto& row : rows)
    EXPECT_EQ(
        post("output/upload", row.body),
        std::string(R"({"method":"output/upload","status":"error","error":")") + row.error + "\"}")
        << row.body;
  // None of the rows reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// A well-formed upload of a name with no output fails with its appref echoed, before any request
// goes out.
TEST_F(Transfers, UploadOfAnUnknownOutput) {
  start_reserved();
  EXPECT_EQ(post("output/upload",
                 R"({"name":"none","method":"put","url":")" + url("/u") + R"(","appref":"u1"})"),
            R"({"method":"output/upload","status":"failure","appref":"u1",)"
            R"("description":"output name is not valid"})");
  EXPECT_EQ(server.request_count(), 0u);
}

// As with uploads, each row breaks one rule of acquire/download, among them a header value holding
// a line break and a non-http URL.
TEST_F(Transfers, DownloadRequestsTheCheckRefuses) {
  start_reserved();
  const std::string from = R"("url":")" + url("/d") + "\"";
  struct {
    std::string body;
    const char* error;
  } rows[] = {
      {R"({)" + from + R"(,"method":"post","query_string":"a=1"})",
       "download query_string can only be provided with get method"},
      {R"({)" + from + R"(,"method":"get","multi_part":true})",
       "download multi-part only applicable to POST method"},
      {R"({)" + from +
           R"(,"method":"post","multi_part":true,"parts":[{"name":"a","data":"1"},{"name":"b"}]})",
       "acquire/download addl_part index 2 'data' not provided"},
      {R"({"url":"ftp://x","method":"get"})", "download only http supported"},
      {R"({)" + from + "}", "download method must be get or post"},
      {R"({)" + from + R"(,"method":"get","headers":{"X-A":"1\r\nX-B: 2"}})",
       "download header at index 1 holds a line break"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(post("acquire/download", row.body),
              std::string(R"({"method":"acquire/download","status":"error","error":")") +
                  row.error + "\"}")
        << row.body;
  EXPECT_EQ(server.request_count(), 0u);
  // A refused download leaves no temporary file.
  EXPECT_TRUE(files_in(temp_folder()).empty());
}

TEST_F(Transfers, DownloadAnsweredNotFoundImportsNothing) {
  start_reserved();
  server.script(http_answer(404, "Not Found", "no such document"));
  // The answer carries the server's status code and text.
  EXPECT_EQ(post("acquire/download", R"({"url":")" + url("/missing") + R"(","method":"get"})"),
            R"({"method":"acquire/download","status":"failure","status_code":404,)"
            R"("status_desc":"Not Found"})");
  // The transfer end with the default appref "http download" comes first; the failure event has no
  // appref.
  std::vector<std::string> lines = events_until(R"("status":"failure")");
  EXPECT_EQ(lines.front(),
            R"({"method":"acquire/download","appref":"http download","status":"success"})");
  EXPECT_EQ(lines.back(), R"({"method":"acquire/download","status":"failure"})");
  // Nothing was imported from the 404 body.
  EXPECT_EQ(image_count(), 0);
  EXPECT_TRUE(temp_folder_empties());
}

// A download whose import task the TWAIN thread's window cannot take (its queue full) is heard by
// the page as a failed import, after the request's own status, and leaves no file behind.
TEST_F(Transfers, ADownloadWhoseTaskCannotBePostedEndsAsAFailedImport) {
  // The environment variable makes the child fail posting the task; its value is passed as is and
  // appears in the error below.
  start_reserved({{"QUILL_SCAN_TEST_FAIL_POST", "1027"}});
  const std::string tiff = three_page_tiff();
  server.script(tiff_answer(tiff, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(
      post("acquire/download",
           R"({"method":"get","url":")" + url("/t.tif") + R"(","appref":"d1"})"),
      R"({"method":"acquire/download","status":"success","appref":"d1","content-type":"image/tiff","content-length":)" +
          std::to_string(tiff.size()) + "}");
  const std::string end = R"({"method":"acquire/download","appref":"d1","status":"success"})";
  // Both status lines first, then a data event with a null filename and the posting error, then a
  // completion with no pages.
  EXPECT_EQ(
      events_until(R"("status":"completed")"),
      (std::vector<std::string>{
          end, end,
          R"({"method":"acquire/download","appref":"d1","data":{"filename":null,"error":"download_request error posting task message 1027 (8) Not enough memory resources are available to process this command."}})",
          R"({"method":"acquire/download","appref":"d1","status":"completed","data":{"image_count":0,"acquired_count":0}})"}));
  // The downloaded file is removed even though no import ran.
  EXPECT_TRUE(temp_folder_empties());
  EXPECT_EQ(image_count(), 0);
}

TEST_F(Transfers, DownloadedTiffIsSplitIntoItsPages) {
  start_reserved();
  const std::string tiff = three_page_tiff();
  // The success answer echoes the content type and length the server sent.
  const std::string success =
      R"({"method":"acquire/download","status":"success","appref":"d1","content-type":"image/tiff","content-length":)" +
      std::to_string(tiff.size()) + "}";
  const std::string get = R"({"url":")" + url("/t.tif") + R"(","method":"get","appref":"d1")";
  // The same document behind an interim answer, a followed redirect and a status line
  // without reason text.
  struct {
    std::vector<loopback_answer> answers;
    std::string options;
  } rows[] = {
      {{tiff_answer(tiff, "HTTP/1.1 200 OK\r\n")}, ""},
      {{tiff_answer(tiff, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")}, ""},
      {{http_answer(302, "Found", "moved", {{"Location", "/there.tif"}}),
        tiff_answer(tiff, "HTTP/1.1 200 OK\r\n")},
       R"(,"options":{"FOLLOWLOCATION":"1"})"},
      {{tiff_answer(tiff, "HTTP/1.1 200\r\n")}, ""},
  };
  // Pages of every row stay stored, so each row's events and count start at the running total: 0,
  // 3, 6, 9.
  int before = 0;
  for (auto& row : rows) {
    // The redirect row scripts two answers, one for each request the child makes.
    for (loopback_answer& answer : row.answers) server.script(answer);
    EXPECT_EQ(post("acquire/download", get + row.options + "}"), success) << row.options;
    expect_three_pages_imported(before);
    before += 3;
    EXPECT_EQ(image_count(), before);
    EXPECT_TRUE(temp_folder_empties());
  }
  // The import's record names the temporary file, which is gone: a failure that says so.
  raw_http_answer imported = exchange(
      request("GET", "importedimage/get?number=1", {E2E_ORIGIN, "x-quillscan-token: " + token}));
  EXPECT_EQ(imported.status, 200);
  // The record's file is the removed temporary one, so importedimage/get reports it cannot be
  // opened.
  EXPECT_NE(
      imported.body.find(
          R"("method":"importedimage/get","status":"failure","description":"the imported file )"),
      std::string::npos)
      << imported.body;
  // System error 2, no such file or directory.
  EXPECT_NE(imported.body.find(" cannot be opened: (2) "), std::string::npos) << imported.body;
}

TEST_F(Transfers, DownloadByMultipartPost) {
  start_reserved();
  const std::string tiff = three_page_tiff();
  server.script(tiff_answer(tiff, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(
      post(
          "acquire/download",
          R"({"url":")" + url("/form") +
              R"(","method":"post","multi_part":true,"appref":"d1","parts":[)"
              R"({"name":"first","data":"one"},{"name":"second","data":"two","content-type":"text/x"}]})"),
      R"({"method":"acquire/download","status":"success","appref":"d1","content-type":"image/tiff","content-length":)" +
          std::to_string(tiff.size()) + "}");
  expect_three_pages_imported(0);
  // The server's first request is split into its parts, which must arrive in order with their
  // content type.
  std::vector<loopback_part> parts = server.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "first");
  EXPECT_EQ(parts[0].data, "one");
  EXPECT_EQ(parts[1].name, "second");
  EXPECT_EQ(parts[1].data, "two");
  EXPECT_EQ(parts[1].content_type, "text/x");
  EXPECT_TRUE(temp_folder_empties());
}

TEST_F(Transfers, DownloadBySimplePostHasNoBody) {
  // Holding and setting the debugging event makes the child write its debug log, where the
  // refusal's reason is searched.
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  start_reserved();
  raw_http_answer answer = with_token(
      "acquire/download", R"({"url":")" + url("/p") + R"(","method":"post","appref":"d1"})");
  // A simple POST without a content type is refused with a bodyless 500, before anything reaches
  // the server.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.reason, "Internal Error");
  EXPECT_TRUE(answer.body.empty());
  // The log line may be written after the answer, so it is awaited for up to five seconds.
  EXPECT_TRUE(wait_until(
      [&] {
        return all_logs().find(
                   "curl_http_proc simplepost content_type not given request ref http download : "
                   "d1") != std::string::npos;
      },
      5000))
      << all_logs();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(temp_folder_empties());
}

TEST_F(Transfers, QueryStringGetsOneQuestionMark) {
  start_reserved();
  // With or without a leading question mark, the query is joined to the path with exactly one.
  for (const char* query : {"a=1", "?a=1"}) {
    server.script(http_answer(404, "Not Found"));
    post("acquire/download",
         R"({"url":")" + url("/q") + R"(","method":"get","query_string":")" + query + R"("})");
  }
  std::vector<loopback_request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/q?a=1");
  EXPECT_EQ(requests[1].target, "/q?a=1");
}

TEST_F(Transfers, OptionsThatWriteFilesAreNotUsable) {
  start_reserved();
  // The jar path lies in the sandbox root; no file may appear there.
  const std::string jar = sandbox.root() + "/jar";
  // COOKIEJAR alone is refused with a bodyless 500 and no request.
  raw_http_answer answer = with_token(
      "acquire/download",
      R"({"url":")" + url("/c") + R"(","method":"get","options":{"COOKIEJAR":")" + jar + R"("}})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(server.request_count(), 0u);

  // With a usable option beside it the request goes out, yet although the server sets a cookie no
  // jar file is written.
  server.script(http_answer(404, "Not Found", "", {{"Set-Cookie", "a=1"}}));
  EXPECT_EQ(post("acquire/download", R"({"url":")" + url("/c") +
                                         R"(","method":"get","options":{"COOKIEJAR":")" + jar +
                                         R"(","TIMEOUT":"20"}})"),
            R"({"method":"acquire/download","status":"failure","status_code":404,)"
            R"("status_desc":"Not Found"})");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(jar));
  EXPECT_TRUE(temp_folder_empties());
}

TEST_F(Transfers, DownloadProgress) {
  start_reserved();
  const std::string tiff = three_page_tiff();
  // The ceiling of a quarter of the file: 1001 bytes gives pieces of 251, so the body comes in
  // four paced pieces.
  const size_t piece = (tiff.size() + 3) / 4;
  for (bool chunked : {false, true}) {
    // chunked decides whether the child knows the total from the answer.
    server.script(timed_answer(200, tiff, piece, 150, chunked, {{"Content-Type", "image/tiff"}}));
    post("acquire/download", R"({"url":")" + url("/slow.tif") + R"(","method":"get"})");
    std::vector<std::string> progress;
    events_until(R"("status":"completed")", &progress);
    ASSERT_FALSE(progress.empty());
    long last = 0;
    for (const std::string& line : progress) {
      // A chunked answer has no length, so the total reads 0; otherwise it is the file's size.
      const std::string total = chunked ? "0" : std::to_string(tiff.size());
      ASSERT_TRUE(
          starts_with(line, R"({"method":"acquire/download","appref":"http download","bytes":)"))
          << line;
      EXPECT_NE(line.find(R"(,"total":)" + total + "}"), std::string::npos) << line;
      // 8 is the length of "bytes":.
      long bytes = std::atol(line.c_str() + line.find(R"("bytes":)") + 8);
      // Progress must grow strictly and end at the full size.
      EXPECT_GT(bytes, last) << line;
      last = bytes;
    }
    EXPECT_EQ(last, static_cast<long>(tiff.size()));
  }
  EXPECT_TRUE(temp_folder_empties());
}

TEST_F(Transfers, StreamDroppedDuringASlowDownload) {
  start_reserved();
  const std::string tiff = three_page_tiff();
  // 64-byte pieces every 100 ms keep the download running while the stream is dropped.
  server.script(timed_answer(200, tiff, 64, 100, false, {{"Content-Type", "image/tiff"}}));
  // The request runs on its own thread, since its answer comes only when the download ends.
  auto in_flight = std::async(std::launch::async, [&] {
    return http_exchange(
        sandbox.port(),
        request("POST", "acquire/download", {E2E_ORIGIN, "x-quillscan-token: " + token},
                R"({"url":")" + url("/slow.tif") + R"(","method":"get"})"),
        30000);
  });
  ASSERT_TRUE(server.wait_complete(1, k_event_limit_ms));
  // Once the server has the request and the temporary file exists, the transfer is under way.
  ASSERT_TRUE(wait_until([&] { return !files_in(temp_folder()).empty(); }, k_event_limit_ms));
  // Closing the pulse stream ends the reservation while the download runs.
  stream->close_now();
  std::optional<raw_http_answer> answer = in_flight.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The cut download ends with a curl error inside a 200 answer.
  EXPECT_TRUE(starts_with(
      answer->body, R"({"method":"acquire/download","status":"error","description":"curl_error )"))
      << answer->body;
  EXPECT_TRUE(temp_folder_empties());
  // The reservation ended with its stream; the next starts with an empty store.
  ASSERT_TRUE(wait_until(
      [&] {
        // The old token is refused with 403 once the reservation has ended.
        return exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}))
                   .status == 403;
      },
      k_event_limit_ms));
  // A fresh reservation; its store starts empty.
  reserve();
  EXPECT_EQ(image_count(), 0);
}

TEST_F(Transfers, CredentialsStayOutOfTheLogs) {
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  start_reserved();
  std::string with_userinfo = url("/secret");
  with_userinfo.insert(std::string("http://").size(), "ui:pw8@");
  server.script(http_answer(404, "Not Found"));
  // The secrets travel in the URL, a header and an option, beside an unknown option whose count
  // the log reports.
  post("acquire/download", R"({"url":")" + with_userinfo +
                               R"(","method":"get","headers":{"Authorization":"Bearer s3cr3t"},)"
                               R"("options":{"USERPWD":"u:pw9","NOSUCHOPTION":"1"}})");
  // A refused one too: its texts reach the logs.
  with_token("acquire/download",
             R"({"url":")" + with_userinfo + R"(","method":"get","options":{"NETRC":"1"}})");
  loopback_request sent = server.requests().at(0);
  // The Authorization header reaches the server unchanged; only the logs must lack it.
  EXPECT_EQ(sent.header("Authorization"), "Bearer s3cr3t");
  std::string logs;
  ASSERT_TRUE(wait_until(
      [&] {
        logs = all_logs();
        // This line shows the requests' log lines are written before the search.
        return logs.find("only invalid options count 1") != std::string::npos;
      },
      k_event_limit_ms))
      << logs;
  // Request data was logged, so the absence of the secrets below means something.
  EXPECT_NE(logs.find("|http|data|"), std::string::npos);
  for (const char* secret : {"s3cr3t", "pw9", "pw8"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
}

TEST_F(Transfers, UploadPutOfATiffOutput) {
  start_reserved();
  store_pages(three_page_tiff());
  long size = make_output("scan", "tif", 3);
  ASSERT_GT(size, 0);
  const std::string bytes = output_bytes("scan");
  // The size output/create reports must equal the bytes output/get serves.
  ASSERT_EQ(static_cast<long>(bytes.size()), size);
  server.script(http_answer(200, "OK"));
  EXPECT_EQ(upload(R"({"name":"scan","method":"put","url":")" + url("/put") + R"("})"),
            R"({"method":"output/upload","status":"success"})");
  // back() is the upload; the store_pages download came before it.
  loopback_request sent = server.requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(size));
  // A PUT carries no Content-Type unless the page gives one.
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_TRUE(sent.body == bytes);

  // A simple POST: the same body, a Content-Type only when the page names one.
  server.script(http_answer(200, "OK"));
  // One answer for each of the two POSTs below.
  server.script(http_answer(200, "OK"));
  upload(R"({"name":"scan","method":"post","url":")" + url("/post") + R"("})");
  upload(R"({"name":"scan","method":"post","url":")" + url("/post") +
         R"(","headers":{"Content-Type":"image/tiff","X-Extra":"1"}})");
  std::vector<loopback_request> requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  // The last two requests are the plain and the typed POST, in that order.
  const loopback_request& plain = requests[requests.size() - 2];
  const loopback_request& typed = requests.back();
  EXPECT_EQ(plain.method, "POST");
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(size));
  EXPECT_EQ(plain.header("Content-Type"), std::nullopt);
  EXPECT_TRUE(plain.body == bytes);
  EXPECT_EQ(typed.header("Content-Type"), "image/tiff");
  EXPECT_EQ(typed.header("X-Extra"), "1");
  EXPECT_TRUE(typed.body == bytes);
}

TEST_F(Transfers, UploadMultipartOfAPdfAndATiffOutput) {
  // The PDF output needs this kit linked into the sandbox.
  ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so"}));
  start_reserved();
  store_pages(three_page_tiff());
  ASSERT_GT(make_output("report", "pdf", 3), 0);
  ASSERT_GT(make_output("pages", "tif", 2), 0);
  for (const char* name : {"report", "pages"}) {
    // The server answers JSON, which upload returns as the answer's body.
    server.script(http_answer(200, "OK", R"({"id":7})", {{"Content-Type", "application/json"}}));
    EXPECT_EQ(upload(std::string(R"({"name":")") + name +
                     R"(","method":"post","multi_part":true,"filepart_name":"document","url":")" +
                     url("/form") +
                     R"(","addl_parts":[{"name":"title","data":"Scan"},)"
                     R"({"name":"meta","data":"{}","content-type":"application/json"}]})"),
              R"({"id":7})");
    std::vector<loopback_part> parts = server.requests().back().parts();
    // The additional parts come first, in their order, and the file part last.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "title");
    EXPECT_EQ(parts[0].data, "Scan");
    EXPECT_EQ(parts[1].name, "meta");
    EXPECT_EQ(parts[1].content_type, "application/json");
    EXPECT_EQ(parts[2].name, "document");
    EXPECT_EQ(parts[2].file_name, name);
    EXPECT_TRUE(parts[2].data == output_bytes(name));
    // The file part's type follows the output's format.
    EXPECT_EQ(parts[2].content_type,
              std::string(name) == "report" ? "application/pdf" : "image/tif");
  }
}

TEST_F(Transfers, UploadAnswers) {
  start_reserved();
  store_pages(three_page_tiff());
  ASSERT_GT(make_output("scan", "tif", 1), 0);
  const std::string put = R"({"name":"scan","method":"put","url":")" + url("/a") + R"("})";
  // Each row pairs a server answer with what output/upload then answers: a non-200 status is a
  // failure with its code and text, a 200 with a body passes the body and its bare media type, and
  // a bodyless 200 gives success.
  struct {
    loopback_answer server;
    const char* body;
    const char* content_type;
  } rows[] = {
      {http_answer(201, "Created"),
       R"({"method":"output/upload","status":"failure","status_code":201,"status_desc":"Created"})",
       "application/json"},
      {raw_answer("HTTP/1.1 202\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
       R"({"method":"output/upload","status":"failure","status_code":202,"status_desc":""})",
       "application/json"},
      {http_answer(200, "OK", R"({"id":7})", {{"Content-Type", "application/json"}}), R"({"id":7})",
       "application/json"},
      {http_answer(200, "OK", "stored",
                   {{"Content-Type", "text/plain; charset=utf-8; format=flowed"}}),
       "stored", "text/plain"},
      {http_answer(200, "OK"), R"({"method":"output/upload","status":"success"})",
       "application/json"},
  };
  for (auto& row : rows) {
    server.script(row.server);
    raw_http_answer answer = with_token("output/upload", put);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.header("Content-Type"), row.content_type);
  }
  // A server started and destroyed leaves a port with no listener, so the upload cannot connect.
  uint16_t closed = 0;
  {
    loopback_server gone;
    closed = gone.port();
  }
  std::string failed = upload(R"({"name":"scan","method":"put","url":"http://127.0.0.1:)" +
                              std::to_string(closed) + R"(/","appref":"u1"})");
  EXPECT_TRUE(starts_with(
      failed,
      R"({"method":"output/upload","status":"error","appref":"u1","description":"curl_error )"))
      << failed;
  // 15 is the length of "description":" so error starts at the text; the resize drops the closing
  // quote and brace.
  std::string error = failed.substr(failed.find(R"("description":")") + 15);
  error.resize(error.size() - 2);
  // The failure event carries the same error text as the answer.
  EXPECT_EQ(
      event_holding(R"("appref":"u1")"),
      R"({"method":"output/upload","appref":"u1","status":"failure","error":")" + error + "\"}");
}

TEST_F(Transfers, UploadProgress) {
  start_reserved();
  // Pages of many short runs, so that the output is large.
  fixtures::bytes big = fixtures::libtiff_file(
      false, {{.width = 2400, .height = 1600, .compression = fixtures::codec::g4},
              {.width = 2400, .height = 1600, .compression = fixtures::codec::g4, .seed = 2}});
  store_pages(std::string(big.begin(), big.end()));
  long size = make_output("big", "tif", 2);
  // At 65536 bytes a second, 192 KiB or more takes at least three seconds, long enough for several
  // progress events.
  ASSERT_GE(size, 192 * 1024);
  for (const char* appref : {"", "u1"}) {
    // Without an appref the events use "http upload".
    const std::string expected_appref = appref[0] != '\0' ? appref : "http upload";
    server.script(http_answer(200, "OK"));
    std::string body = R"({"name":"big","method":"put","url":")" + url("/slow") +
                       R"(","options":{"MAX_SEND_SPEED_LARGE":"65536"})";
    // The appref field is sent only when non-empty.
    if (appref[0] != '\0') body += std::string(R"(,"appref":")") + appref + "\"";
    EXPECT_EQ(upload(body + "}"),
              appref[0] != '\0' ? R"({"method":"output/upload","status":"success","appref":"u1"})"
                                : R"({"method":"output/upload","status":"success"})");
    std::vector<std::string> progress;
    // The upload's closing event is the first non-progress line naming output/upload.
    std::vector<std::string> lines = events_until(R"("method":"output/upload")", &progress);
    EXPECT_EQ(lines.back(), R"({"method":"output/upload","appref":")" + expected_appref +
                                R"(","status":"success"})");
    ASSERT_GE(progress.size(), 2u);
    long last = 0;
    for (const std::string& line : progress) {
      ASSERT_TRUE(starts_with(
          line, R"({"method":"output/upload","appref":")" + expected_appref + R"(","bytes":)"))
          << line;
      EXPECT_NE(line.find(R"(,"total":)" + std::to_string(size) + "}"), std::string::npos) << line;
      long bytes = std::atol(line.c_str() + line.find(R"("bytes":)") + 8);
      EXPECT_GT(bytes, last) << line;
      last = bytes;
    }
    EXPECT_EQ(last, size);
    // The server received the whole output.
    EXPECT_EQ(server.requests().back().body.size(), static_cast<size_t>(size));
  }
  // No request status event for an upload: the next event is another request's.
  image_count();
}

TEST_F(Transfers, MultipartUploadProgressCountsTheWholeBody) {
  start_reserved();
  store_pages(three_page_tiff());
  ASSERT_GT(make_output("scan", "tif", 3), 0);
  server.script(http_answer(200, "OK"));
  // A multipart POST with one additional part and the file part.
  upload(R"({"name":"scan","method":"post","multi_part":true,"filepart_name":"f","url":")" +
         url("/form") + R"(","addl_parts":[{"name":"a","data":"1"}]})");
  std::vector<std::string> progress;
  events_until(R"("method":"output/upload")", &progress);
  ASSERT_FALSE(progress.empty());
  // The body as received holds boundaries and part headers as well as the file.
  const std::string received = std::to_string(server.requests().back().body.size());
  // The last progress event counts and totals that whole body, not only the file.
  EXPECT_NE(progress.back().find(R"("bytes":)" + received + R"(,"total":)" + received + "}"),
            std::string::npos)
      << progress.back();
}

}  // namespace
