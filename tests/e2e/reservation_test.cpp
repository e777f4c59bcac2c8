// A reservation seen from the browser: the reserve answer as the first chunk of the pulse stream,
// keep-alives, events of other requests on the stream, release, expiry, a dropped stream, the
// tray's texts and a stop while a stream is open.
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <thread>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr const char* k_origin = "Origin: http://localhost:8080";
constexpr const char* k_keep_alive_chunk = "5\r\n    \n\r\n";
constexpr const char* k_last_chunk = "0\r\n\r\n";
constexpr int k_ready_limit_ms = 30000;

std::string chunk_of(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class Reservation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox.ok()); }
  void TearDown() override {
    if (service.running()) {
      run_event_command(sandbox, "set", "Global\\QuillScanStop");
      service.wait_exit(20000);
    }
  }

  std::string tray_path() const { return sandbox.root() + "/tray"; }

  void start(env_list extra = {}) {
    extra.emplace_back("QUILL_SCAN_TRAY_FILE", tray_path());
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
    ASSERT_TRUE(start_quill_scan(service, sandbox, extra));
    ASSERT_TRUE(wait_until(
        [&] {
          auto answer = http_exchange(sandbox.port(), request("GET", "info", {}), 15000);
          return answer.has_value() && answer->status == 200;
        },
        k_ready_limit_ms))
        << service.error_output();
  }

  std::string request(const std::string& verb, const std::string& path,
                      const std::vector<std::string>& headers, const std::string& body = {}) {
    return http_request_text(verb, "/marlune/" + path, sandbox.port(), headers, body);
  }
  raw_http_answer exchange(const std::string& text) {
    auto answer = http_exchange(sandbox.port(), text);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(raw_http_answer{});
  }
  raw_http_answer with_token(const std::string& path, const std::string& body = "{}") {
    return exchange(request("POST", path, {k_origin, "x-quillscan-token: " + token}, body));
  }

  // Opens the pulse stream; the token is taken from its first chunk.
  void reserve(const std::string& body = R"({"name":"Scan_Page"})") {
    stream = std::make_unique<raw_http_connection>(sandbox.port());
    ASSERT_TRUE(stream->connected());
    ASSERT_TRUE(stream->send_bytes(request("POST", "reserve", {k_origin}, body)));
    auto head = stream->read_answer(20000, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(head->header("Transfer-Encoding").value_or(""), "chunked");
    EXPECT_EQ(head->header("Access-Control-Allow-Origin").value_or(""), "http://localhost:8080");
    EXPECT_FALSE(head->header("Content-Length").has_value());
    auto first = stream->read_chunk(5000);
    ASSERT_TRUE(first.has_value());
    first_chunk = *first;
    std::smatch match;
    std::regex token_pattern(R"re("token":"([0-9a-f-]{36})")re");
    ASSERT_TRUE(std::regex_search(first_chunk, match, token_pattern)) << first_chunk;
    token = match[1];
  }

  // The next chunk that is not a keep-alive.
  std::optional<std::string> next_event(int limit_ms = 5000) {
    for (;;) {
      auto chunk = stream->read_chunk(limit_ms);
      if (!chunk || *chunk != k_keep_alive_chunk) return chunk;
    }
  }

  bool tray_reads(const std::string& line) {
    return wait_until([&] { return read_file(tray_path()) == line + "\n"; }, 5000);
  }

  service_sandbox sandbox;
  sandbox_process service;
  std::unique_ptr<event_holder> instance;
  std::unique_ptr<raw_http_connection> stream;
  std::string first_chunk;
  std::string token;
};

TEST_F(Reservation, ReserveStreamsEventsUntilRelease) {
  start();
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
  reserve();
  EXPECT_EQ(first_chunk,
            chunk_of(R"({"method":"reserve","status":"success","app_name":"Scan_Page","token":")" +
                     token + R"(","inactive_limit_mins":5})" + "\n"));
  EXPECT_TRUE(tray_reads("101 quill_scan reserved by Scan_Page"));
  // An idle second brings a keep-alive.
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), k_keep_alive_chunk);

  // The processor is free at once; a second reserve is refused by its check.
  raw_http_answer second = exchange(request("POST", "reserve", {k_origin}, R"({"name":"Other"})"));
  EXPECT_EQ(
      second.body,
      R"({"method":"reserve","status":"error","error":"reserve_request : already reserved by another application"})");

  raw_http_answer add = with_token("twain/profile/add", R"({"name":"p1","data":"UVNEUw=="})");
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.body,
            R"({"method":"twain/profile/add","status":"error","error":"not yet implemented"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"twain/profile/add\",\"status\":\"error\"}\n"));

  // A method the TWAIN thread serves answers the same way and posts its status too.
  raw_http_answer open = with_token("twain/source/open");
  EXPECT_EQ(open.body,
            R"({"method":"twain/source/open","status":"error","error":"not yet implemented"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"twain/source/open\",\"status\":\"error\"}\n"));

  raw_http_answer release =
      exchange(request("POST", "release", {k_origin, "x-quillscan-token: " + token}));
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.header("Content-Length").value_or(""), "39");
  EXPECT_EQ(release.body, R"({"method":"release","status":"success"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"release\",\"status\":\"success\"}\n"));
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), k_last_chunk);
  EXPECT_TRUE(stream->closed_within(3000));

  EXPECT_EQ(with_token("twain/profile/add").status, 403);
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));

  // The store of the ended reservation is closed: the next reservation opens its own.
  reserve(R"({"name":"Again","inactive_mins":60})");
  EXPECT_NE(first_chunk.find(R"("app_name":"Again")"), std::string::npos) << first_chunk;
  EXPECT_NE(first_chunk.find(R"("inactive_limit_mins":60})"), std::string::npos) << first_chunk;
}

TEST_F(Reservation, ReserveValidationAnswers) {
  start();
  struct row {
    const char* body;
    const char* error;  // nullptr: only the status is checked
  };
  const row rows[] = {
      {"{}", "parse_json_request request reserve missing element(s) : name"},
      {R"({"name":"a","colour":1})",
       "parse_json_request request reserve invalid member name colour"},
      {R"({"name":"a","name":"b"})",
       "parse_json_request request reserve  member name name specified more than once"},
      {R"({"name":5})", nullptr},
      {R"({"name":"a","inactive_mins":0})", "inactive_mins must be in the range 1 to 60"},
      {R"({"name":"a","inactive_mins":61})", "inactive_mins must be in the range 1 to 60"},
  };
  for (const row& r : rows) {
    raw_http_answer answer = exchange(request("POST", "reserve", {k_origin}, r.body));
    EXPECT_EQ(answer.status, 200) << r.body;
    if (r.error != nullptr)
      EXPECT_EQ(answer.body,
                std::string(R"({"method":"reserve","status":"error","error":")") + r.error + "\"}")
          << r.body;
    else
      EXPECT_NE(answer.body.find(R"("status":"error")"), std::string::npos) << answer.body;
  }
}

TEST_F(Reservation, IdleReservationExpiresWithGoodbye) {
  start({{"QUILL_SCAN_TEST_INACTIVE_SECONDS", "2"}});
  reserve();
  EXPECT_TRUE(tray_reads("101 quill_scan reserved by Scan_Page"));
  // Keep-alives do not keep the reservation: it ends after the shortened limit.
  EXPECT_EQ(next_event(8000).value_or(""),
            chunk_of("{\"method\":\"\", \"data\":\"bye inactive client\"}\n"));
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), k_last_chunk);
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
  EXPECT_EQ(with_token("twain/profile/add").status, 403);
}

TEST_F(Reservation, DroppedStreamEndsTheReservation) {
  start();
  reserve();
  stream->close_now();
  EXPECT_TRUE(wait_until([&] { return with_token("twain/profile/add").status == 403; }, 4000));
  bool logged = wait_until(
      [&] {
        for (const auto& name : files_in(sandbox.log_folder("http")))
          if (read_file(sandbox.log_folder("http") + "/" + name).find("connection dropped") !=
              std::string::npos)
            return true;
        return false;
      },
      5000);
  EXPECT_TRUE(logged);
  // A new reservation is possible at once.
  reserve();
}

TEST_F(Reservation, StopWithAnOpenStreamAndARequestInFlight) {
  start({{"QUILL_SCAN_TEST_METHOD_DELAY_MS", "1500"}});
  reserve();
  auto in_flight = std::async(std::launch::async, [&] {
    return http_exchange(
        sandbox.port(),
        request("POST", "twain/source/open", {k_origin, "x-quillscan-token: " + token}, "{}"),
        20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop").value_or(-1), 0);
  EXPECT_EQ(service.wait_exit(30000).value_or(-1), 0) << service.error_output();
  in_flight.wait();
  // The stream ends with its last chunk (after any events still pending).
  bool ended = false;
  while (auto chunk = stream->read_chunk(3000)) {
    if (*chunk == k_last_chunk) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(service.error_output().find("Sanitizer"), std::string::npos) << service.error_output();
}

}  // namespace
