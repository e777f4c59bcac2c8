// A reservation with simulated scanners: the stand-in manager's fixture written into the
// sandbox (its call log there too), rewritten between steps, and the pulse stream read event
// line by event line.
#pragma once

#include "tests/e2e/reservation_fixture.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class twain_session_fixture : public reservation_fixture {
 protected:
  std::string fixture_path() const { return sandbox.root() + "/scanners.json"; }
  std::string call_log_path() const { return sandbox.root() + "/calls.log"; }

  // Writes the fixture: the call log and these sources (a JSON array's members).
  void write_fixture(const std::string& sources);
  // Starts the child with the fixture and reserves.
  void start_reserved(const std::string& sources, env_list extra = {});

  // The answer's body of a POST with the token.
  std::string post(const std::string& path, const std::string& body = "{}");
  // A GET with the Origin and the token.
  raw_http_answer get(const std::string& path_and_query);

  // The call log's lines from the given one on (its count: where the next step starts).
  std::vector<std::string> calls_since(size_t from) const;
  size_t call_count() const { return calls_since(0).size(); }
  // The calls since from as "<DAT>/<MSG>" without the rest of their lines.
  std::vector<std::string> triplets_since(size_t from) const;

  // The next event line of the pulse stream (several lines may come in one chunk).
  std::string next_line(int limit_ms = 10000);
  // Event lines up to and including the first that holds text ("" when none came in time).
  std::string line_with(const std::string& text, int limit_ms = 10000);

  // Waits until info answers success: the TWAIN thread is free again, the work it did is over.
  // The test fails with the last answer when that does not come within limit_ms.
  void wait_work_over(int limit_ms = 20000);

  std::deque<std::string> pending_lines;
};
