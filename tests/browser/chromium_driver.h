// Drives Debian's chromium, headless, through its DevTools protocol over a pipe
// (--remote-debugging-pipe: the browser reads commands from its descriptor 3 and writes answers
// and events to its descriptor 4, each message a JSON text ended by a NUL byte).
//
// The browser runs with a fresh profile and home folder inside the test's own folder, as the
// leader of a process group of its own: stop() kills the whole group, so that no browser,
// renderer or helper process outlives the test. Every wait is bounded by the deadline the caller
// gives.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using browser_deadline = std::chrono::steady_clock::time_point;

inline constexpr const char* CHROMIUM_PROGRAM = "/usr/bin/chromium";

class chromium_browser {
 public:
  chromium_browser() = default;
  ~chromium_browser();
  chromium_browser(const chromium_browser&) = delete;
  chromium_browser& operator=(const chromium_browser&) = delete;

  // Starts the browser with its profile, home and log in folder (made when missing) and waits
  // until it answers.
  bool start(const std::string& folder, browser_deadline deadline, std::string* error);
  // Opens a new tab at url and attaches to it; later calls address that tab.
  bool open_page(const std::string& url, browser_deadline deadline, std::string* error);
  // Evaluates a script expression in the tab: its value, or none with the error (an exception
  // thrown by the script included). With await_promise, a promise is waited for.
  std::optional<nlohmann::json> evaluate(const std::string& expression, bool await_promise,
                                         browser_deadline deadline, std::string* error);
  // Saves a PNG screenshot of the tab.
  bool screenshot(const std::string& path, browser_deadline deadline, std::string* error);

  // What the tab wrote to its console and the exceptions it did not catch, one line each.
  const std::vector<std::string>& page_messages() const { return page_messages_; }
  // The end of the browser's own standard error, for failure messages.
  std::string log_tail(size_t bytes = 2000) const;

  // Kills the browser's whole process group and the processes that left it (its crash handlers)
  // and collects them. Returns the processes that still lived after a bounded wait, by id.
  std::vector<pid_t> stop();
  bool running() const { return pid_ > 0; }

 private:
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params, bool in_page,
                                     browser_deadline deadline, std::string* error);
  bool send_text(const std::string& text, browser_deadline deadline);
  std::optional<nlohmann::json> read_message(browser_deadline deadline, std::string* error);
  void note_event(const nlohmann::json& message);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string folder_;
  std::string profile_;
  std::string log_path_;
  std::string pending_;
  int next_id_ = 1;
  std::string page_session_;
  std::vector<std::string> page_messages_;
};

// Decodes standard base64 text (the screenshot data of the protocol); none when it is not base64.
std::optional<std::string> decode_base64_text(const std::string& text);
