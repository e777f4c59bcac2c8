/*
 * Runs a reservation against simulated scanners: write_fixture puts the sources and the call log's
 * path into a JSON file in the sandbox, and start_reserved writes it before starting the child
 * with that path in its environment, then reserves. The other helpers send requests with the
 * token, read the logged calls from a given index on, split event chunks into single lines kept in
 * pending_lines, and poll info until it reports success.
 */
#include "tests/e2e/twain_session_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

void twain_session_fixture::write_fixture(const std::string& sources) {
  // Written whole under another name first: the stand-in reads a fixture that changed.
  std::string temporary = fixture_path() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << R"({"call_log":")" << call_log_path() << R"(","sources":[)" << sources << "]}";
  }
  std::rename(temporary.c_str(), fixture_path().c_str());
}

void twain_session_fixture::start_reserved(const std::string& sources, env_list extra) {
  write_fixture(sources);
  extra.emplace_back("QUILL_SCAN_TWAIN_FIXTURE", fixture_path());
  start(extra);
  reserve();
}

std::string twain_session_fixture::post(const std::string& path, const std::string& body) {
  return with_token(path, body).body;
}

raw_http_answer twain_session_fixture::get(const std::string& path_and_query) {
  return exchange(request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}));
}

std::vector<std::string> twain_session_fixture::calls_since(size_t from) const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(call_log_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (from >= lines.size()) return {};
  return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
}

std::vector<std::string> twain_session_fixture::triplets_since(size_t from) const {
  std::vector<std::string> triplets;
  for (const std::string& line : calls_since(from)) {
    // "<DG>/<DAT>/<MSG> rc=..."
    size_t first = line.find('/');
    size_t end = line.find(' ');
    // For "A/B/C rc=0", first is 1 and end is 5, giving "B/C". A line with no slash, no space, or
    // a space before its first slash is skipped.
    if (first == std::string::npos || end == std::string::npos || end < first) continue;
    triplets.push_back(line.substr(first + 1, end - first - 1));
  }
  return triplets;
}

std::string twain_session_fixture::next_line(int limit_ms) {
  if (pending_lines.empty()) {
    auto data = next_event_line(limit_ms);
    if (!data) return "";
    std::istringstream in(*data);
    for (std::string line; std::getline(in, line);) pending_lines.push_back(line);
    // A chunk that splits into no lines gives "" just as a timeout does. Otherwise the chunk's
    // later lines are held for the next calls.
    if (pending_lines.empty()) return "";
  }
  std::string line = pending_lines.front();
  pending_lines.pop_front();
  return line;
}

std::string twain_session_fixture::line_with(const std::string& text, int limit_ms) {
  for (;;) {
    std::string line = next_line(limit_ms);
    if (line.empty() || line.find(text) != std::string::npos) return line;
  }
}

void twain_session_fixture::wait_work_over(int limit_ms) {
  std::string last;
  EXPECT_TRUE(wait_until(
      [&] {
        // Each poll is a GET without the token, bounded by limit_ms. The last body is kept for the
        // failure message.
        auto info = http_exchange(sandbox.port(), request("GET", "info", {}), limit_ms);
        last = info ? info->body : "";
        return info.has_value() && info->body.find(R"("status":"success")") != std::string::npos;
      },
      limit_ms))
      << "the TWAIN thread is still busy: " << last;
}
