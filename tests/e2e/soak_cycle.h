// A user's day of scanning in cycles, for the soak benchmark and its short form in the suite. Each
// cycle reserves, scans the feeder's colour pages, asks each page's thumbnail and the page itself,
// makes a TIFF and a PDF output of all the pages, copies the PDF into a folder through the
// confirmation box, and releases. Between cycles the child should hold what it held before.
#pragma once

#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <sys/types.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The stand-in scanner's fixture (QUILL_SCAN_TWAIN_FIXTURE): one feeder of colour sheets.
std::string soak_scanner_fixture(int sheets, int width, int height);

class soak_run {
 public:
  // The child serves the sandbox with the PDF writer in its kit folder and the fixture above.
  soak_run(const service_sandbox& sandbox, int pages);

  // One cycle: empty when it went through, else what went wrong.
  std::string cycle();
  // The round-trip times in milliseconds of each request kind since the last take.
  std::map<std::string, std::vector<double>> take_times();
  // Copies refused with "source is enabled" in the moment the scan's source was being disabled,
  // and sent again.
  int busy_answers() const { return busy_; }
  // The largest page image/get answered, in bytes: a stored page.
  size_t stored_page_bytes() const { return stored_page_bytes_; }
  // Requests sent again after their keep-alive connection closed unanswered.
  int resent() const { return connection_->resent(); }

 private:
  std::string reserve();
  std::string scan();
  std::string release();
  std::optional<raw_http_answer> timed(const std::string& kind, const std::string& verb,
                                       const std::string& path, const std::string& body = {});
  std::string event_lines(int limit_ms, std::string* lines);

  const service_sandbox& sandbox_;
  int pages_;
  std::string copy_folder_;
  std::unique_ptr<keep_alive_connection> connection_;
  std::unique_ptr<raw_http_connection> stream_;
  std::string token_;
  std::map<std::string, std::vector<double>> times_;
  int busy_ = 0;
  size_t stored_page_bytes_ = 0;
};

// The process's resident memory in KiB (VmRSS) and its open descriptors; -1 when unreadable.
long resident_kib(pid_t pid);
int descriptor_count(pid_t pid);
