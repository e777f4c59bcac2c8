/*
 * Runs the service child in a sandbox for benchmarks and drives it over HTTP. start launches it
 * with QUILL_SCAN_DEBUG_OUTPUT set to 0 and polls GET info until it answers 200. Unless told not
 * to, start also keeps a raw connection open on POST reserve and takes the token from its first
 * chunk. request then adds that token to every later call. acquire_file and wait_for_event read
 * events from that kept stream, so they need a start with reserve set to true first.
 */
#include "tests/e2e/bench_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

namespace {

constexpr const char* k_origin = "Origin: http://localhost:8080";
constexpr const char* k_keep_alive = "5\r\n    \n\r\n";

}  // namespace

void use_programs_beside_this_one() {
  if (std::getenv("QUILL_TEST_BIN") != nullptr) return;
  // Linux only: /proc/self/exe links to the running executable, so its parent is the benchmark's
  // own folder.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  setenv("QUILL_TEST_BIN", self.c_str(), 1);
}

bench_service::~bench_service() { expect_clean_end(service); }

std::string bench_service::request(const std::string& verb, const std::string& path,
                                   const std::string& body) const {
  std::vector<std::string> headers{k_origin};
  if (!token.empty()) headers.push_back("x-quillscan-token: " + token);
  return http_request_text(verb, "/marlune/" + path, sandbox.port(), headers, body);
}

bool bench_service::start(const env_list& extra, bool reserve) {
  if (!sandbox.ok()) return false;
  // start fails unless this holder reports held(), and the child is never launched in that case.
  instance = std::make_unique<event_holder>(sandbox, "Global\\w3TessivarTwain");
  env_list env = extra;
  env.emplace_back("QUILL_SCAN_DEBUG_OUTPUT", "0");
  if (!instance->held() || !start_quill_scan(service, sandbox, env)) return false;
  bool ready = wait_until(
      [&] {
        // Each probe may wait up to 15 seconds, but wait_until stops retrying after 30 seconds
        // overall.
        auto answer = http_exchange(sandbox.port(), request("GET", "info"), 15000);
        return answer.has_value() && answer->status == 200;
      },
      30000);
  if (!ready) return false;
  if (!reserve) return true;
  // The reserve connection stays open for the object's lifetime, because it carries the events
  // that wait_for_event reads later.
  stream = std::make_unique<raw_http_connection>(sandbox.port());
  if (!stream->send_bytes(request("POST", "reserve", R"({"name":"bench"})"))) return false;
  if (!stream->read_answer(20000, true)) return false;
  auto first = stream->read_chunk(5000);
  std::smatch match;
  // The token must be in the first chunk, as 36 characters of lowercase hex and dashes, or start
  // fails.
  if (!first || !std::regex_search(*first, match, std::regex(R"re("token":"([0-9a-f-]{36})")re")))
    return false;
  token = match[1];
  return true;
}

double bench_service::acquire_file(const std::string& path, const std::string& members,
                                   int limit_ms) {
  sandbox.script_dialogs({R"({"files":[")" + path + R"("]})"});
  auto start = std::chrono::steady_clock::now();
  auto answer = http_exchange(
      sandbox.port(), request("POST", "acquire/file", R"({"appref":"bench")" + members + "}"));
  if (!answer || answer->status != 200 || answer->body.find("\"success\"") == std::string::npos) {
    std::fprintf(stderr, "acquire/file failed: %s\n", answer ? answer->body.c_str() : "");
    return -1;
  }
  if (!wait_for_event(R"("status":"completed")", limit_ms)) {
    std::fprintf(stderr, "no completed event\n");
    return -1;
  }
  // The time covers the request and the wait for its completed event, not just the HTTP exchange.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool bench_service::wait_for_event(const std::string& text, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    auto chunk = stream->read_chunk(1000);
    // A missing chunk (a one-second read timeout) or a keep-alive chunk just loops, so the limit
    // can be overrun by up to one read.
    if (chunk && *chunk != k_keep_alive && chunk->find(text) != std::string::npos) return true;
  }
  return false;
}
