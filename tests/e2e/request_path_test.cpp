// The request path seen from a browser's side: the listener's refusals in their order, the
// cross-origin preflight, the origin allow-list, body limits, the token header, parse failures,
// a busy processor, and the access-log line of each answer.
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Name of the event that start() holds through event_holder before it launches the child; start()
// fails the test if it cannot be held.
constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
// The origin the tests send by default; OriginListFromTheIniFile shows it refused once the ini
// file sets its own list.
constexpr const char* k_origin = "Origin: http://localhost:8080";
// Bound on the whole readiness wait in start(); each probe inside it may itself wait up to 15
// seconds.
constexpr int k_ready_limit_ms = 30000;
// The info answer with the built-in scanner of the stand-in manager.
const std::string k_info_answer =
    std::string(R"({"method":"info","status":"success","w3Tessivar":{"version":")") +
    QUILL_TEST_VERSION_TEXT +
    R"(","addons":[]},"devices":["Quill Simulated Feeder"],"default_device":"Quill Simulated Feeder"})";

// Builds the access-log file name from today's UTC date as eight digits followed by ".log", twelve
// characters that fit the 32-byte buffer with room for the terminator.
std::string utc_log_name() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char name[32];
  std::strftime(name, sizeof name, "%Y%m%d.log", &t);
  return name;
}

using namespace access_log;

// Each test gets a fresh sandbox, starts the child with start() before any request, and has
// TearDown check that the child ended cleanly.
class RequestPath : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs, so no test runs against a sandbox that
  // is not ready.
  void SetUp() override { ASSERT_TRUE(sandbox.ok()); }
  // Runs even when the test never called start().
  void TearDown() override { expect_clean_end(service); }

  // Starts the child and waits until it answers.
  void start(const env_list& extra = {}) {
    // The event is held before the child starts and stays held while it runs, because the fixture
    // owns the holder.
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
    // Extra environment pairs for the child, such as the delays that
    // BusyProcessorRefusesTheNextRequestAfterTheWait sets.
    ASSERT_TRUE(start_quill_scan(service, sandbox, extra));
    // Polls info until one answer has status 200; if that fails, the child's standard error is
    // printed to help find the cause.
    ASSERT_TRUE(wait_until(
        [&] {
          auto answer = http_exchange(sandbox.port(), get("info", {}), 15000);
          return answer.has_value() && answer->status == 200;
        },
        k_ready_limit_ms))
        << service.error_output();
    // The readiness probes have access-log lines of their own ("info", 200); the test's
    // lines come after them, so the first one's may not be taken for the test's.
    ASSERT_TRUE(wait_until([&] { return !matching_lines("info", 200, 0).empty(); }, 10000));
    // Index of the first access line a test request can write; access_line() searches only from
    // here.
    probe_lines = access_lines().size();
  }

  // Every route sits under "/marlune/"; the chunked-body tests pass with_length false together
  // with their own Transfer-Encoding header.
  std::string request(const std::string& verb, const std::string& path,
                      const std::vector<std::string>& headers, const std::string& body = {},
                      bool with_length = true) {
    // Returns the raw request text only; exchange() is what sends it.
    return http_request_text(verb, "/marlune/" + path, sandbox.port(), headers, body, with_length);
  }
  std::string get(const std::string& path, const std::vector<std::string>& headers) {
    return request("GET", path, headers);
  }
  // A missing answer counts as a non-fatal failure and gives a default raw_http_answer, so the
  // test goes on and its later checks fail against empty fields.
  raw_http_answer exchange(const std::string& text) {
    auto answer = http_exchange(sandbox.port(), text);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(raw_http_answer{});
  }

  // The access-log lines (fields) so far, header line left out.
  std::vector<std::vector<std::string>> access_lines() {
    std::vector<std::vector<std::string>> lines;
    // Reopened on every call, so each poll sees lines written since the last one; a file that does
    // not exist yet gives an empty list.
    std::ifstream file(sandbox.log_folder("http") + "/" + utc_log_name());
    std::string line;
    bool first = true;
    while (std::getline(file, line)) {
      if (first) {
        first = false;
        // The file's first line is its header, not an answer.
        continue;
      }
      lines.push_back(access_log::fields(line));
    }
    return lines;
  }
  // The access-log lines with this URI and status, from line number first on.
  std::vector<std::vector<std::string>> matching_lines(const std::string& uri, int status,
                                                       size_t first) {
    // Lines whose field count is not 14 are skipped, so a half-written line is never matched and
    // the callers can index fields safely.
    std::vector<std::vector<std::string>> found;
    auto lines = access_lines();
    for (size_t i = first; i < lines.size(); i++)
      if (lines[i].size() == 14 && lines[i][URI] == uri &&
          lines[i][STATUS] == std::to_string(status))
        found.push_back(lines[i]);
    return found;
  }
  // Waits for the access-log line of the latest answer with this URI and status that the test
  // itself asked for (not a readiness probe).
  std::vector<std::string> access_line(const std::string& uri, int status) {
    std::vector<std::string> found;
    // Gives up after 10 seconds and returns an empty vector; callers then fail on ASSERT_EQ of the
    // size, or on at(), which throws for an empty vector.
    wait_until(
        [&] {
          auto lines = matching_lines(uri, status, probe_lines);
          if (!lines.empty()) found = lines.back();
          return !found.empty();
        },
        10000);
    return found;
  }

  // Set only by start(), so tests that read access lines must call start() first.
  size_t probe_lines = 0;

  // Members are destroyed in reverse order, so the child and the instance holder go away before
  // the sandbox they use.
  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

// An OPTIONS request from an allowed origin gets 204 with exactly these four CORS headers and no
// Content-Length, on every route path tried.
TEST_F(RequestPath, PreflightOnEveryRoutePathGivesTheFourHeaders) {
  start();
  for (const char* path : {"info", "reserve", "image/get", "release", "twain/capabilities/set"}) {
    raw_http_answer answer = exchange(request("OPTIONS", path, {k_origin}));
    EXPECT_EQ(answer.head,
              "HTTP/1.1 204 No Content\r\n"
              "Access-Control-Allow-Origin: http://localhost:8080\r\n"
              "Access-Control-Allow-Methods: OPTIONS, GET, POST\r\n"
              "Access-Control-Allow-Headers: Content-Type, x-quillscan-token\r\n"
              "Access-Control-Max-Age: 86400\r\n\r\n")
        << path;
  }
  // Only release is checked in the access log; it is the last path in the loop, and its line shows
  // the verb as "Options" with no data.
  auto line = access_line("release", 204);
  ASSERT_EQ(line.size(), 14u);
  EXPECT_EQ(line[VERB], "Options");
  EXPECT_EQ(line[DATA], "-");
}

TEST_F(RequestPath, PreflightRefusals) {
  start();
  // With no Origin header the refusal carries a reason phrase of its own, and the access log
  // records why in its data field.
  raw_http_answer missing = exchange(request("OPTIONS", "reserve", {}));
  EXPECT_EQ(missing.head, "HTTP/1.1 403 Forbidden Origin Missing\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(access_line("reserve", 403).at(DATA), "Missing Origin Header");

  raw_http_answer evil = exchange(request("OPTIONS", "reserve", {"Origin: https://evil.example"}));
  EXPECT_EQ(evil.head, "HTTP/1.1 403 Forbidden Origin Not Allowed\r\nContent-Length: 0\r\n\r\n");

  // An allowed origin on a path that no route takes still gets 404, not a preflight answer.
  EXPECT_EQ(exchange(request("OPTIONS", "nothing/here", {k_origin})).status, 404);
}

TEST_F(RequestPath, VerbsAndPathsThatNoRouteTakes) {
  start();
  struct row {
    const char* verb;
    const char* path;
    int status;
    const char* reason;
  };
  // Shows that paths match case-sensitively and without a trailing slash, that a known path with
  // the wrong verb gets 404, and that an unknown verb gets 501.
  const row rows[] = {
      {"GET", "reserve", 404, "Not Found"},       {"POST", "image/count", 404, "Not Found"},
      {"PUT", "reserve", 501, "Not Implemented"}, {"GET", "Info", 404, "Not Found"},
      {"GET", "info/", 404, "Not Found"},
  };
  for (const row& r : rows) {
    raw_http_answer answer = exchange(request(r.verb, r.path, {k_origin}));
    EXPECT_EQ(answer.status, r.status) << r.verb << " " << r.path;
    EXPECT_EQ(answer.reason, r.reason) << r.verb << " " << r.path;
    // Even refusals carry the allow-origin header when the origin is allowed.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin").value_or(""), "http://localhost:8080");
  }
  auto put = access_line("reserve", 501);
  ASSERT_EQ(put.size(), 14u);
  // PUT is not a verb the log names, so it is logged as "Others" with an empty type and "-" as the
  // request status.
  EXPECT_EQ(put[VERB], "Others");
  EXPECT_EQ(put[TYPE], "");
  EXPECT_EQ(put[REQ_STATUS], "-");
  EXPECT_EQ(put[DATA], "Not Implemented");
}

TEST_F(RequestPath, InfoWithoutOriginIsServedOthersAreNot) {
  start();
  raw_http_answer info =
      exchange(request("GET", "info", {"User-Agent: probe/1.0", "Referer: http://localhost/x"}));
  ASSERT_EQ(info.status, 200);
  // Info is served without an Origin header, and the answer then carries no CORS header.
  EXPECT_FALSE(info.header("Access-Control-Allow-Origin").has_value());
  EXPECT_EQ(info.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(info.body, k_info_answer);
  EXPECT_EQ(info.header("Content-Length").value_or(""), std::to_string(info.body.size()));

  auto line = access_line("info", 200);
  ASSERT_EQ(line.size(), 14u);
  EXPECT_EQ(line[IP], "127.0.0.1");
  EXPECT_EQ(line[VERB], "Get");
  EXPECT_EQ(line[AGENT], "probe/1.0");
  EXPECT_EQ(line[REFERER], "http://localhost/x");
  EXPECT_EQ(line[SENT], std::to_string(info.body.size()));
  EXPECT_EQ(line[TYPE], "application/json");
  // "s" is what the log writes for a request that succeeded; the refused reserve below is logged
  // with "-" for a missing agent or referer and 0 bytes sent.
  EXPECT_EQ(line[REQ_STATUS], "s");

  raw_http_answer reserve = exchange(request("POST", "reserve", {}, R"({"name":"app"})"));
  EXPECT_EQ(reserve.status, 403);
  EXPECT_EQ(reserve.reason, "Forbidden Origin Missing");
  auto refused = access_line("reserve", 403);
  ASSERT_EQ(refused.size(), 14u);
  EXPECT_EQ(refused[VERB], "Post");
  EXPECT_EQ(refused[AGENT], "-");
  EXPECT_EQ(refused[REFERER], "-");
  EXPECT_EQ(refused[SENT], "0");

  // An origin that is not allowed is refused even on info, which accepts requests with no origin
  // at all.
  raw_http_answer evil = exchange(request("GET", "info", {"Origin: https://evil.example"}));
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.reason, "Forbidden Origin Not Allowed");
  EXPECT_FALSE(evil.header("Access-Control-Allow-Origin").has_value());
}

TEST_F(RequestPath, BodyLimitTransferEncodingAndRuleOrder) {
  start();
  // A body of exactly the limit passes the listener and reaches the binder.
  std::string body = R"({"name":"app","x":")";
  // The prefix is 19 bytes, so 10240 - 19 - 2 = 10219 'a's plus the closing two bytes give exactly
  // 10240; one byte more gives 413.
  body += std::string(10240 - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 10240u);
  raw_http_answer accepted = exchange(request("POST", "reserve", {k_origin}, body));
  EXPECT_EQ(accepted.status, 200);
  // The listener lets the body through; the binder then rejects the unknown member x with a JSON
  // error on status 200.
  EXPECT_EQ(
      accepted.body,
      R"({"method":"reserve","status":"error","error":"parse_json_request request reserve invalid member name x"})");
  auto line = access_line("reserve", 200);
  ASSERT_EQ(line.size(), 14u);
  EXPECT_EQ(line[RECD], "10240");

  raw_http_answer too_large = exchange(request("POST", "reserve", {k_origin}, body + " "));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.reason, "Request Entity Too Large");

  // A chunked body without Content-Length is refused with 411.
  std::string chunked_body = "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n";
  raw_http_answer chunked = exchange(
      request("POST", "reserve", {k_origin, "Transfer-Encoding: chunked"}, chunked_body, false));
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.reason, "Length Required");

  // With both an Origin fault and a length fault, the 403 wins, so the origin rule is checked
  // before the length rule.
  raw_http_answer no_origin =
      exchange(request("POST", "reserve", {"Transfer-Encoding: chunked"}, chunked_body, false));
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.reason, "Forbidden Origin Missing");
}

TEST_F(RequestPath, TokenHeaderMissingOrWrongIsForbidden) {
  start();
  // A missing, wrong or 300-byte token all give a plain 403 "Forbidden".
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{k_origin},
        std::vector<std::string>{k_origin, "x-quillscan-token: nope"},
        std::vector<std::string>{k_origin, "x-quillscan-token: " + std::string(300, 'T')}}) {
    raw_http_answer answer = exchange(request("POST", "twain/source/open", headers, "{}"));
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.reason, "Forbidden");
  }
  // GET routes need the token too.
  EXPECT_EQ(exchange(request("GET", "image/count", {k_origin})).status, 403);
}

TEST_F(RequestPath, UnparsableBodiesGiveABare500WithTheReasonInTheAccessLog) {
  start();
  struct row {
    const char* body;
    const char* log_text;
  };
  // Column 8 is the zero-based position of the '}' that ends "{\"name\":}" where a value was
  // expected.
  const row rows[] = {
      {R"({"name":})", "parse_request : error parsing json row 0 col 8"},
      {"[1]", "parse_request : json is not an object"},
  };
  for (const row& r : rows) {
    raw_http_answer answer = exchange(request("POST", "reserve", {k_origin}, r.body));
    // The answer body is empty; the reason appears only in the access log's data field.
    EXPECT_EQ(answer.head,
              "HTTP/1.1 500 Internal Error\r\nContent-Length: 0\r\n"
              "Access-Control-Allow-Origin: http://localhost:8080\r\n\r\n");
    bool seen = wait_until(
        [&] {
          // Searches every line, probes included, since the match needs status 500 together with
          // this exact text.
          for (const auto& fields : access_lines())
            if (fields.size() == 14 && fields[STATUS] == "500" && fields[DATA] == r.log_text)
              return true;
          return false;
        },
        10000);
    EXPECT_TRUE(seen) << r.log_text;
  }
}

TEST_F(RequestPath, ValidationFailureIsAJsonError) {
  start();
  // Valid JSON that is missing the required name member is answered with 200 and a JSON error, not
  // 500.
  raw_http_answer answer =
      exchange(request("POST", "reserve", {k_origin}, R"({"inactive_mins":5})"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(
      answer.body,
      R"({"method":"reserve","status":"error","error":"parse_json_request request reserve missing element(s) : name"})");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin").value_or(""), "http://localhost:8080");
}

TEST_F(RequestPath, BusyProcessorRefusesTheNextRequestAfterTheWait) {
  // The cap also shortens the TWAIN thread's start wait: long enough for a loaded machine, and
  // the first request outlasts the second one's wait by far.
  start({{"QUILL_SCAN_TEST_WAIT_MS", "3000"}, {"QUILL_SCAN_TEST_METHOD_DELAY_MS", "10000"}});
  // The first request has no Origin header and is held 10 seconds by the method delay; the second
  // waits only 3 seconds for the processor.
  raw_http_connection slow(sandbox.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send_bytes(request("GET", "info", {})));
  // Let the first request reach the processor before the second one asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  raw_http_answer busy = exchange(request("GET", "info", {k_origin}));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Service Unavailable");
  // The 503 is logged with data "WaitObject failed"; the first request is still answered
  // afterwards, within its 20-second read limit.
  EXPECT_EQ(access_line("info", 503).at(DATA), "WaitObject failed");
  auto first = slow.read_answer(20000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
}

TEST_F(RequestPath, OriginListFromTheIniFile) {
  // The ini file is written before the child starts.
  std::filesystem::create_directories(sandbox.data_folder());
  std::ofstream(sandbox.data_folder() + "/quill_scan.ini")
      << "[security]\nallowed_origins=https://app.example.com "
         "http://LOCALHOST:9000\n";
  start();
  // Matching ignores case on both sides, the port must match, and once a list is set the default
  // origin is refused.
  EXPECT_EQ(exchange(request("OPTIONS", "reserve", {"Origin: https://APP.example.com"})).status,
            204);
  EXPECT_EQ(exchange(request("OPTIONS", "reserve", {"Origin: http://localhost:9000"})).status, 204);
  EXPECT_EQ(exchange(request("OPTIONS", "reserve", {"Origin: http://localhost:9001"})).status, 403);
  EXPECT_EQ(exchange(request("OPTIONS", "reserve", {k_origin})).status, 403);
}

TEST_F(RequestPath, HeadersBeyondTheFirstReceiveBufferAreReadWhole) {
  start();
  // A 40000-byte header must be read whole before the request is answered.
  raw_http_answer answer = exchange(request("GET", "info", {"X-Pad: " + std::string(40000, 'p')}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, k_info_answer);
}

TEST_F(RequestPath, DebugLogShowsRequestDataWithoutCredentials) {
  // The debugging event is held and set before the child starts, so debug lines about request data
  // are written.
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  start();
  std::string body =
      R"({"name":"app","headers":{"Authorization":"Basic c2VjcmV0"},"options":{"USERPWD":"u:pw"}})";
  EXPECT_EQ(exchange(request("POST", "reserve", {k_origin}, body)).status, 200);
  std::string debug;
  wait_until(
      [&] {
        debug.clear();
        for (const std::string& name : files_in(sandbox.log_folder("debug")))
          debug += read_file(sandbox.log_folder("debug") + "/" + name);
        return debug.find("|http|data|") != std::string::npos;
      },
      10000);
  // The values of the headers and options members are replaced by "***", and the other members are
  // shown as sent.
  EXPECT_NE(debug.find(R"(|http|data|{"name":"app","headers":"***","options":"***"})"),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(debug.find("u:pw"), std::string::npos);
}

}  // namespace

// Every byte of a log file is printable, a line feed or part of valid UTF-8, and every line of
// an error or debug log is one entry of its own ("dd-mm-yyyy hh:mm:ss|...").
void expect_clean_entry_lines(const std::string& text, const std::string& name) {
  // Accepts only a line feed or printable ASCII, so the raw escapes in these tests must reach the
  // log written out as text.
  for (size_t i = 0; i < text.size(); i++) {
    auto c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << name << ": byte " << int(c) << " at " << i;
  }
  std::istringstream lines(text);
  std::string line;
  // Each line must start with a timestamp and '|'; a second check rejects any line that starts
  // with the timestamp inside the forging body.
  std::regex entry(R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}\|.*)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, entry)) << name << ": " << line;
    EXPECT_NE(line.rfind("01-01-2030", 0), 0u) << name << ": a forged line";
  }
}

TEST_F(RequestPath, OutsideTextReachesTheLogsEscapedAndSecretNamesMaskedHoweverSpelt) {
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  start();
  // A body that would forge a line, move the terminal and break UTF-8.
  std::string forging = "{\"name\":\"app\r\n01-01-2030 00:00:00|main|main|forged\x1b[31m\xff\"}";
  exchange(request("POST", "reserve", {k_origin}, forging));
  // Names of secret members spelt with escapes, in a body and in a query string.
  exchange(request("POST", "reserve", {k_origin},
                   R"({"name":"app","head\u0065rs":{"Authorization":"Basic c2VjcmV0"}})"));
  // A secret member name with one letter percent-escaped is still masked, and its value must not
  // appear.
  exchange(get("info?%68eaders=c2VjcmV0&x=1", {}));
  exchange(get("info?opti%6Fns=dTpwdw", {}));
  // Raw bytes that are not UTF-8 in a query string.
  exchange(get("info?a=\x9b\xff", {}));

  auto all_of = [&](const std::string& folder) {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder(folder)))
      text += read_file(sandbox.log_folder(folder) + "/" + name);
    return text;
  };
  std::string debug;
  // The wait ends when the last request's query string appears, escaped as \x sequences.
  wait_until(
      [&] {
        debug = all_of("debug");
        return debug.find("a=\\x9b\\xff") != std::string::npos;
      },
      10000);
  EXPECT_NE(
      debug.find(
          R"(|http|data|{"name":"app\x0d\x0a01-01-2030 00:00:00|main|main|forged\x1b[31m\xff"})"),
      std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("c2VjcmV0"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("dTpwdw"), std::string::npos) << debug;
  // The logged query shows the decoded name with its value masked, and keeps the other parameters
  // as sent.
  EXPECT_NE(debug.find(R"(|http|data|headers=***&x=1)"), std::string::npos) << debug;
  expect_clean_entry_lines(debug, "debug log");
  expect_clean_entry_lines(all_of("errors"), "error log");
  // The access log keeps blanks for control characters and escapes what is not UTF-8.
  std::string access = all_of("http");
  // The access log holds only printable ASCII and line feeds.
  for (unsigned char c : access) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}
