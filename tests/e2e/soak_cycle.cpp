/*
 * Drives one user cycle against the sandboxed child over HTTP and records how long each kind of
 * request takes. reserve opens a separate connection whose chunked answer is the pulse stream, and
 * takes the token from its first chunk. timed then sends each request on the shared keep-alive
 * connection with that token. scan reads page events from the stream through event_lines, and
 * release waits for the stream's last chunk, drops it and closes the keep-alive connection, so
 * calls run as reserve, scan, page and output requests, then release. resident_kib and
 * descriptor_count read the child's /proc entries for the soak checks.
 */
#include "tests/e2e/soak_cycle.h"

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

// Sent on every request, the reservation included, as the page's origin.
constexpr const char* k_origin = "Origin: http://localhost:8080";
// The zero-size chunk that ends a chunked body; the stream sends it when it ends.
constexpr const char* k_last_chunk = "0\r\n\r\n";
// Limits in milliseconds: one for an answer, one for waiting on a single event.
constexpr int k_answer_limit_ms = 60000;
constexpr int k_event_limit_ms = 60000;
// Attempts allowed before a still-enabled scanner or a busy copy counts as a failure; with 10 ms
// sleeps between them this is about one second.
constexpr int k_busy_retries = 100;

using steady = std::chrono::steady_clock;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Describes an answer for failure messages: its status, its reason and at most the first 300 body
// bytes, or "no answer".
std::string what_came(const std::optional<raw_http_answer>& answer) {
  if (!answer) return "no answer";
  return std::to_string(answer->status) + " " + answer->reason + " " + answer->body.substr(0, 300);
}

}  // namespace

// Builds the fixture JSON by concatenation; (4, 1240, 1754) gives {"sources":[{"name":"Soak
// Feeder","sheets":4,"image":{"format":"rgb24","width":1240,"height":1754}}]}.
std::string soak_scanner_fixture(int sheets, int width, int height) {
  return R"({"sources":[{"name":"Soak Feeder","sheets":)" + std::to_string(sheets) +
         R"(,"image":{"format":"rgb24","width":)" + std::to_string(width) + R"(,"height":)" +
         std::to_string(height) + "}}]}";
}

// The sandbox is held by reference and must outlive the run; the keep-alive connection opens at
// once, the stream only in reserve.
soak_run::soak_run(const service_sandbox& sandbox, int pages)
    : sandbox_(sandbox),
      pages_(pages),
      copy_folder_(sandbox.root() + "/copies"),
      connection_(std::make_unique<keep_alive_connection>(sandbox.port())) {
  // The target folder of output/copyto must exist before the first copy.
  std::filesystem::create_directories(copy_folder_);
}

// Sends one request on the keep-alive connection and appends its round-trip time under kind; the
// token header goes only while a reservation holds one.
std::optional<raw_http_answer> soak_run::timed(const std::string& kind, const std::string& verb,
                                               const std::string& path, const std::string& body) {
  std::vector<std::string> headers{k_origin};
  if (!token_.empty()) headers.push_back("x-quillscan-token: " + token_);
  std::string text =
      http_request_text(verb, "/marlune/" + path, sandbox_.port(), headers, body, true);
  // The clock starts after the request text is built, so only the exchange is timed.
  steady::time_point start = steady::now();
  std::optional<raw_http_answer> answer = connection_->exchange(text, k_answer_limit_ms);
  // Samples pile up under each kind across cycles until take_times swaps them out.
  times_[kind].push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
  return answer;
}

// Appends the event lines of the next chunk that is not a keep-alive; an error when none came or
// the stream ended.
std::string soak_run::event_lines(int limit_ms, std::string* lines) {
  // One deadline covers the whole call, so repeated keep-alive chunks cannot stretch the wait past
  // limit_ms.
  steady::time_point end = steady::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    if (left <= 0) return "no event in time";
    std::optional<std::string> chunk = stream_->read_chunk(static_cast<int>(left));
    if (!chunk) return "no event in time";
    if (*chunk == k_last_chunk) return "the pulse stream ended";
    // A chunk is a size line, CRLF, the data and CRLF; for "5\r\nhello\r\n" (10 bytes) head is 1
    // and data is substr(3, 10 - 1 - 4), that is "hello".
    size_t head = chunk->find("\r\n");
    std::string data = chunk->substr(head + 2, chunk->size() - head - 4);
    // A chunk of only spaces and newlines is a keep-alive, so the wait goes on.
    if (data.find_first_not_of(" \n") == std::string::npos) continue;
    *lines += data;
    return "";
  }
}

// Reserves on its own connection, which stays open as the pulse stream; the time recorded covers
// sending, the answer's head and the first chunk.
std::string soak_run::reserve() {
  stream_ = std::make_unique<raw_http_connection>(sandbox_.port());
  steady::time_point start = steady::now();
  if (!stream_->send_bytes(http_request_text("POST", "/marlune/reserve", sandbox_.port(),
                                             {k_origin}, R"({"name":"Soak"})")))
    return "reserve: cannot send";
  std::optional<raw_http_answer> head = stream_->read_answer(k_answer_limit_ms, true);
  // Anything but a 200 head ends the cycle with what came.
  if (!head || head->status != 200) return "reserve: " + what_came(head);
  std::optional<std::string> first = stream_->read_chunk(k_event_limit_ms);
  std::smatch match;
  // The token is the 36 hex digits and dashes after "token": in the first chunk; a missing chunk
  // reports "nothing".
  if (!first || !std::regex_search(*first, match, std::regex(R"re("token":"([0-9a-f-]{36})")re")))
    return "reserve: no token in " + first.value_or("nothing");
  times_["reserve"].push_back(
      std::chrono::duration<double, std::milli>(steady::now() - start).count());
  // From here on timed sends this token with each request.
  token_ = match[1];
  return "";
}

// Enables the feeder for all its pages and waits for the page event of the last; the page limit
// ends the scan, which image/count then shows.
std::string soak_run::scan() {
  steady::time_point start = steady::now();
  std::optional<raw_http_answer> enabled =
      timed("twain/source/enable", "POST", "twain/source/enable",
            R"({"max_pages":)" + std::to_string(pages_) + "}");
  if (!enabled || !has(enabled->body, R"("status":"success")"))
    return "twain/source/enable: " + what_came(enabled);
  // The trailing comma keeps a count from matching a longer one: with 4 pages, "image_count":4, is
  // not found in "image_count":40,.
  const std::string last_page = R"("image_count":)" + std::to_string(pages_) + ",";
  std::string lines;
  // Event lines accumulate across chunks, since the last page's event may come after several
  // others.
  while (!has(lines, last_page))
    if (std::string why = event_lines(k_event_limit_ms, &lines); !why.empty())
      return "scan: " + why + " after " + lines;
  times_["scan of all pages"].push_back(
      std::chrono::duration<double, std::milli>(steady::now() - start).count());
  // The last page's event can come before the scanner is disabled, so image/count is polled every
  // 10 ms until it reports scanner_enabled false, at most k_busy_retries + 1 times.
  for (int i = 0;; ++i) {
    std::optional<raw_http_answer> count = timed("image/count", "GET", "image/count");
    if (!count || count->status != 200) return "image/count: " + what_came(count);
    if (has(count->body, R"("scanner_enabled":false)")) break;
    if (i == k_busy_retries) return "the scan does not end: " + count->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::string soak_run::release() {
  std::optional<raw_http_answer> released = timed("release", "POST", "release");
  // Only this exact body counts as a release.
  if (!released || released->body != R"({"method":"release","status":"success"})")
    return "release: " + what_came(released);
  // Cleared first, so nothing sent after the release carries the old token.
  token_.clear();
  // The stream's last chunk: the reservation's pulse thread has ended.
  for (;;) {
    std::optional<std::string> chunk = stream_->read_chunk(k_event_limit_ms);
    if (!chunk) return "release: the pulse stream does not end";
    if (*chunk == k_last_chunk) break;
  }
  stream_.reset();
  // The connections of this reservation end with it.
  connection_->close();
  return "";
}

std::string soak_run::cycle() {
  if (std::string why = reserve(); !why.empty()) return why;
  if (std::string why = scan(); !why.empty()) return why;
  // Thumbnails of all pages are asked before any full page.
  for (int page = 1; page <= pages_; ++page) {
    std::string number = std::to_string(page);
    std::optional<raw_http_answer> thumbnail =
        timed("image/thumbnail", "GET", "image/thumbnail?number=" + number + "&size=100");
    if (!thumbnail || thumbnail->status != 200 || thumbnail->header("Content-Type") != "image/jpeg")
      return "image/thumbnail of page " + number + ": " + what_came(thumbnail);
  }
  for (int page = 1; page <= pages_; ++page) {
    std::string number = std::to_string(page);
    std::optional<raw_http_answer> got = timed("image/get", "GET", "image/get?number=" + number);
    // Besides a 200 JPEG answer, each page must be at least 1000 bytes.
    if (!got || got->status != 200 || got->header("Content-Type") != "image/jpeg" ||
        got->body.size() < 1000)
      return "image/get of page " + number + ": " + what_came(got);
    // The largest across all pages and cycles; the soak test sizes its memory allowance from it.
    stored_page_bytes_ = std::max(stored_page_bytes_, got->body.size());
  }
  std::string images;
  // Builds "1,2,3,4" for four pages.
  for (int page = 1; page <= pages_; ++page)
    images += (page == 1 ? "" : ",") + std::to_string(page);
  // Both outputs take the same page list; the PDF, named soak_pdf, is the one copied below.
  for (const char* format : {"tif", "pdf"}) {
    std::string name = std::string("soak_") + format;
    std::optional<raw_http_answer> made = timed(
        std::string("output/create ") + format, "POST", "output/create",
        R"({"images":[)" + images + R"(],"format":")" + format + R"(","name":")" + name + R"("})");
    if (!made || !has(made->body, R"("status":"success")"))
      return "output/create " + std::string(format) + ": " + what_came(made);
  }
  // The box asks to confirm the copy; a copy sent in the moment the scan's source was being
  // disabled is refused as busy, and sent again.
  for (int i = 0;; ++i) {
    // The script answering the box with ok is written again before each attempt.
    if (!sandbox_.script_dialogs({R"({"box":"ok"})"})) return "cannot write the dialog script";
    std::optional<raw_http_answer> copied =
        timed("output/copyto", "POST", "output/copyto",
              R"({"name":"soak_pdf","folder":")" + copy_folder_ + R"(","filename":"soak.pdf"})");
    // A busy refusal is counted and sent again after 10 ms, up to k_busy_retries times; past that
    // it fails like any other answer.
    if (copied && has(copied->body, R"("error":"source is enabled")") && i < k_busy_retries) {
      ++busy_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!copied || !has(copied->body, R"("status":"success")"))
      return "output/copyto: " + what_came(copied);
    break;
  }
  // The cycle succeeds only if the release does.
  return release();
}

std::map<std::string, std::vector<double>> soak_run::take_times() {
  // Hands over the collected times and leaves an empty map, so each take covers only what came
  // since the last.
  return std::exchange(times_, {});
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int descriptor_count(pid_t pid) {
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count;
}
