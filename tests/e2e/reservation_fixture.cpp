/*
 * Test fixture that runs a child service in a sandbox and talks to it over HTTP. start launches
 * the child and polls GET info until it answers 200. reserve opens the chunked pulse stream and
 * takes the token from the stream's first chunk; with_token then sends that token on later POSTs.
 * next_event skips keep-alive chunks, and next_event_line splits a chunk's data into lines,
 * keeping the extra lines in pending_lines_ until they are read. TearDown checks the service's end
 * before it drops the instance marker.
 */
#include "tests/e2e/reservation_fixture.h"

#include <chrono>
#include <cstdio>
#include <regex>

namespace {

constexpr int k_ready_limit_ms = 30000;

}  // namespace

std::string chunk_of(const std::string& data) {
  char size[16];
  // The size is written in lowercase hex, so the data "hello" becomes "5\r\nhello\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

void reservation_fixture::SetUp() { ASSERT_TRUE(sandbox.ok()); }

void reservation_fixture::TearDown() {
  expect_clean_end(service);
  // Its own end is checked as it goes.
  instance.reset();
}

void reservation_fixture::start(env_list extra) {
  extra.emplace_back("QUILL_SCAN_TRAY_FILE", tray_path());
  if (!monitored) {
    instance = std::make_unique<event_holder>(sandbox, E2E_INSTANCE_EVENT);
    ASSERT_TRUE(instance->held());
  }
  ASSERT_TRUE(start_quill_scan(service, sandbox, extra));
  ASSERT_TRUE(wait_until(
      [&] {
        // Each poll waits up to 15000 ms, and all polls together are bounded by k_ready_limit_ms.
        // If the child never answers, the failure shows the service's error output.
        auto answer = http_exchange(sandbox.port(), request("GET", "info", {}), 15000);
        return answer.has_value() && answer->status == 200;
      },
      k_ready_limit_ms))
      << service.error_output();
}

std::string reservation_fixture::request(const std::string& verb, const std::string& path,
                                         const std::vector<std::string>& headers,
                                         const std::string& body) {
  return http_request_text(verb, "/marlune/" + path, sandbox.port(), headers, body);
}

raw_http_answer reservation_fixture::exchange(const std::string& text) {
  auto answer = http_exchange(sandbox.port(), text);
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(raw_http_answer{});
}

raw_http_answer reservation_fixture::with_token(const std::string& path, const std::string& body) {
  return exchange(request("POST", path, {E2E_ORIGIN, "x-quillscan-token: " + token}, body));
}

void reservation_fixture::reserve(const std::string& body) {
  // Lines of an earlier stream are not this one's.
  pending_lines_.clear();
  stream = std::make_unique<raw_http_connection>(sandbox.port());
  ASSERT_TRUE(stream->connected());
  ASSERT_TRUE(stream->send_bytes(request("POST", "reserve", {E2E_ORIGIN}, body)));
  auto head = stream->read_answer(20000, true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(head->header("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(head->header("Access-Control-Allow-Origin").value_or(""), "http://localhost:8080");
  EXPECT_FALSE(head->header("Content-Length").has_value());
  auto first = stream->read_chunk(E2E_EVENT_LIMIT_MS);
  ASSERT_TRUE(first.has_value());
  first_chunk = *first;
  std::smatch match;
  // Matches 36 characters of lowercase hex digits and hyphens, quoted after "token":. The captured
  // group becomes token.
  std::regex token_pattern(R"re("token":"([0-9a-f-]{36})")re");
  ASSERT_TRUE(std::regex_search(first_chunk, match, token_pattern)) << first_chunk;
  token = match[1];
}

std::optional<std::string> reservation_fixture::next_event(int limit_ms) {
  // The deadline is fixed once, so keep-alive chunks cannot stretch the wait. Each read gets only
  // the time that is left.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    auto chunk = stream->read_chunk(static_cast<int>(left));
    // A failed read, whether a time-out or a closed stream, returns at once as nullopt.
    if (!chunk || *chunk != E2E_KEEP_ALIVE_CHUNK) return chunk;
  }
}

std::optional<std::string> reservation_fixture::next_event_line(int limit_ms) {
  if (pending_lines_.empty()) {
    auto chunk = next_event(limit_ms);
    if (!chunk || *chunk == E2E_LAST_CHUNK) return std::nullopt;
    size_t start = chunk->find("\r\n");
    // A chunk needs at least its size line's CRLF and the trailing CRLF. For example,
    // "4\r\na\nb\n\r\n" has 9 bytes with start 1, so its data is the 4 bytes "a\nb\n".
    if (start == std::string::npos || chunk->size() < start + 4) return std::nullopt;
    // Events written close together travel in one chunk: one line each.
    std::string data = chunk->substr(start + 2, chunk->size() - start - 4);
    // For "a\nb\n" the loop pushes "a" and then "b". The final newline adds no empty line.
    for (size_t at = 0; at < data.size();) {
      size_t end = data.find('\n', at);
      if (end == std::string::npos) end = data.size();
      pending_lines_.push_back(data.substr(at, end - at));
      at = end + 1;
    }
    // A chunk whose data is empty gives one empty line rather than nullopt, so the caller does not
    // take it for the stream's end.
    if (pending_lines_.empty()) return std::string();
  }
  std::string line = pending_lines_.front();
  pending_lines_.pop_front();
  return line;
}

bool reservation_fixture::tray_reads(const std::string& line) {
  // Passes once the file holds exactly the line plus one newline. The file is polled for up to
  // 5000 ms.
  return wait_until([&] { return read_file(tray_path()) == line + "\n"; }, 5000);
}

std::string reservation_fixture::access_log_text() const {
  std::string text;
  // The files are joined in the order files_in lists them.
  for (const std::string& name : files_in(sandbox.log_folder("http")))
    text += read_file(sandbox.log_folder("http") + "/" + name);
  return text;
}

std::string import_page_event(const std::string& path, int page, int count, int acquired) {
  return R"({"method":"acquire/file","appref":"a1","data":{"image_count":)" +
         std::to_string(count) + R"(,"acquired_count":)" +
         std::to_string(acquired != 0 ? acquired : count) + R"(,"filename":")" + path +
         R"(","page":)" + std::to_string(page) + "}}";
}

std::string import_error_event(const std::string& path, int page, const std::string& text) {
  return R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + path + "\"" +
         (page != 0 ? R"(,"page":)" + std::to_string(page) : std::string()) + R"(,"error":")" +
         text + "\"}}";
}
