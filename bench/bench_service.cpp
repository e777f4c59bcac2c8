/*
 * Starts the service child in a sandbox of its own, reserves it, and drives acquire/file imports
 * whose end it reads as events on the reservation's open connection. start has to succeed before
 * any other call, since it fills stream and token, which token_headers, import and wait_for_event
 * use. An import scripts the file dialog's answer, posts acquire/file with the token headers, and
 * then waits on the stream for the completed event. The destructor asks a running child to stop
 * through a named event and waits for it to exit.
 */
#include "bench/bench_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

// Sent with the reserve request and with every request that carries the token.
constexpr const char* k_origin = "Origin: http://localhost:8080";
// A chunk made of exactly these bytes is passed over by wait_for_event and never tested for the
// text.
constexpr const char* k_keep_alive = "5\r\n    \n\r\n";

}  // namespace

// Every path is put under "/marlune/" and sent to the sandbox's port.
std::string bench_service::request(const std::string& verb, const std::string& path,
                                   const std::vector<std::string>& headers,
                                   const std::string& body) {
  return http_request_text(verb, "/marlune/" + path, sandbox.port(), headers, body);
}

std::vector<std::string> bench_service::token_headers() const {
  return {k_origin, "x-quillscan-token: " + token};
}

bool bench_service::start(const std::vector<std::string>& kits) {
  if (!sandbox.ok() || !sandbox.link_kits(kits)) return false;
  // The named event is kept in instance for the life of this object; when it cannot be held, start
  // fails before the child is started.
  instance = std::make_unique<event_holder>(sandbox, "Global\\w3TessivarTwain");
  if (!instance->held() || !start_quill_scan(service, sandbox, {{"QUILL_SCAN_DEBUG_OUTPUT", "0"}}))
    return false;
  // Polls GET info, each exchange allowed 15 s, until it answers 200, for at most 30 s, so the
  // reservation is only sent to a child that already answers.
  bool ready = wait_until(
      [&] {
        auto answer = http_exchange(sandbox.port(), request("GET", "info", {}), 15000);
        return answer.has_value() && answer->status == 200;
      },
      30000);
  if (!ready) return false;
  // The reservation stays open on a raw connection of its own: after its head, the first chunk
  // carries the token, and the chunks that come later are the events wait_for_event reads.
  stream = std::make_unique<raw_http_connection>(sandbox.port());
  if (!stream->send_bytes(request("POST", "reserve", {k_origin}, R"({"name":"bench"})")))
    return false;
  if (!stream->read_answer(20000, true)) return false;
  auto first = stream->read_chunk(5000);
  std::smatch match;
  // The token is 36 characters of lowercase hex and dashes; when the first chunk holds none, start
  // fails.
  if (!first || !std::regex_search(*first, match, std::regex(R"re("token":"([0-9a-f-]{36})")re")))
    return false;
  token = match[1];
  return true;
}

// Reads with a 1 s limit each, so the wait can run up to one read past limit_ms; a chunk that does
// not match is consumed and is gone for later calls.
bool bench_service::wait_for_event(const std::string& text, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    auto chunk = stream->read_chunk(1000);
    if (chunk && *chunk != k_keep_alive && chunk->find(text) != std::string::npos) return true;
  }
  return false;
}

bool bench_service::import(const std::vector<std::string>& paths, int limit_ms) {
  std::string list;
  // Paths a.tif and b.png give "a.tif","b.png", which are then sent as
  // {"files":["a.tif","b.png"]}.
  for (const std::string& path : paths) list += (list.empty() ? "\"" : ",\"") + path + "\"";
  if (!sandbox.script_dialogs({R"({"files":[)" + list + "]}"})) return false;
  auto answer = http_exchange(sandbox.port(),
                              request("POST", "acquire/file", token_headers(),
                                      R"({"appref":"bench","multi_select":true})"));
  // Success needs status 200 and a body holding "success"; any other answer is printed to stderr.
  if (!answer || answer->status != 200 || answer->body.find("\"success\"") == std::string::npos) {
    std::fprintf(stderr, "acquire/file failed: %s\n", answer ? answer->body.c_str() : "");
    return false;
  }
  return wait_for_event(R"("status":"completed")", limit_ms);
}

bench_service::~bench_service() {
  if (service.running()) {
    run_event_command(sandbox, "set", "Global\\QuillScanStop");
    service.wait_exit(20000);
  }
}

// A QUILL_TEST_BIN that is already set is left as it is; otherwise it becomes the folder of the
// running executable.
void bench_use_built_programs() {
  if (std::getenv("QUILL_TEST_BIN") != nullptr) return;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  setenv("QUILL_TEST_BIN", self.c_str(), 1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With an even count this takes the upper of the two middle values: 3, 1, 4, 2 sorts to 1, 2, 3, 4
// and gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
