// A reservation seen from the browser, for end-to-end tests: the running child in a sandbox of its
// own, requests with the page's Origin and the reservation's token, and the pulse stream read
// chunk by chunk. Tests derive their fixture from reservation_fixture.
#pragma once

#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* E2E_INSTANCE_EVENT = "Global\\w3TessivarTwain";
inline constexpr const char* E2E_ORIGIN = "Origin: http://localhost:8080";
inline constexpr const char* E2E_KEEP_ALIVE_CHUNK = "5\r\n    \n\r\n";
inline constexpr const char* E2E_LAST_CHUNK = "0\r\n\r\n";
// How long a test waits for an event it expects, by default: as E2E_ANSWER_LIMIT_MS, a bound for
// an event that never comes, not for how soon it comes.
inline constexpr int E2E_EVENT_LIMIT_MS = 120000;

// One chunk of a chunked body as sent: "<hex>\r\n<data>\r\n".
std::string chunk_of(const std::string& data);

class reservation_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tray icon's file, given to the child by start.
  std::string tray_path() const { return sandbox.root() + "/tray"; }

  // Holds the instance marker, starts the child with the extra variables and waits until it
  // answers. With monitored set, holds nothing: the program becomes the monitor (service), and
  // its child answers.
  void start(env_list extra = {});

  std::string request(const std::string& verb, const std::string& path,
                      const std::vector<std::string>& headers, const std::string& body = {});
  raw_http_answer exchange(const std::string& text);
  // A POST with the Origin and the reservation's token.
  raw_http_answer with_token(const std::string& path, const std::string& body = "{}");

  // Opens the pulse stream; the token is taken from its first chunk (first_chunk).
  void reserve(const std::string& body = R"({"name":"Scan_Page"})");

  // The next chunk that is not a keep-alive, exactly as sent, within limit_ms (by default a bound
  // that only catches an event that never comes).
  std::optional<std::string> next_event(int limit_ms = E2E_EVENT_LIMIT_MS);
  // The next event line, without its newline (a chunk may carry several); none on a time-out
  // or at the stream's last chunk. Do not mix with next_event while lines are pending.
  std::optional<std::string> next_event_line(int limit_ms = E2E_EVENT_LIMIT_MS);

  bool tray_reads(const std::string& line);
  // Everything the access log holds so far.
  std::string access_log_text() const;

  service_sandbox sandbox;
  bool monitored = false;
  sandbox_process service;
  std::unique_ptr<event_holder> instance;
  std::unique_ptr<raw_http_connection> stream;
  std::string first_chunk;
  std::string token;

 private:
  std::deque<std::string> pending_lines_;
};

// The pulse events of an import asked with the appref "a1" by acquire/file: a stored page (count:
// pages in the store; acquired: pages of this acquisition, when not the same), and a page's
// error (page 0: the file's).
std::string import_page_event(const std::string& path, int page, int count, int acquired = 0);
std::string import_error_event(const std::string& path, int page, const std::string& text);
