// A reservation whose child reads files from outside, for the end-to-end tests of what reading
// them costs: the files the test makes, acquire/file of them with their events, and what the
// child's debug log tells of each reading process as it ends (debugging is on): its exit, its
// peak memory (its high-water mark) and the limit. One process reads the files of an import task;
// a page that ends it costs that page, and a new one goes on.
//
// What the limits guarantee differs by build, and each build's tests assert what it guarantees.
// The Release build (the product) holds the process's address space to the limit: an allocation
// past it fails, which ends the process with READING_EXIT_MEMORY, so its peak stays within the
// limit. A sanitized build cannot run under an address-space limit: AddressSanitizer ends the
// process once it finds its resident memory past hard_rss_limit_mb, which it looks at only every
// 100 ms, so the peak passes the limit by as much as the machine allocates meanwhile; there the
// tests assert that AddressSanitizer ended the process for its memory, never a peak. The processor
// time a step may take holds in both, as the system counts it.
#pragma once

#include "documents/reading_conversation.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The child reads nothing itself: its peak stays far below the budget (asserted in the Release
// build, tests/documents/resident_peak.h).
inline constexpr long long READING_SERVICE_PEAK_LIMIT = 1LL << 30;
// How long an import may take to end: a page of the Debug build reads in well under a second, a
// page that passes the memory limit reaches it in about ten. The wait only bounds a hang.
inline constexpr int READING_EVENT_LIMIT_MS = 120000;

// One reading process, as the child's debug log tells its end.
struct process_end {
  int exit_code;
  int signal;
  long long peak;
  long long limit;
  long long processor_ms;  // its processor time, as the service counts it
};

class reading_fixture : public reservation_fixture {
 protected:
  void SetUp() override;

  // Starts the child with the PDF libraries and reserves.
  void start_reserved(env_list extra = {});
  std::string write(const std::string& name, const std::string& bytes) const;
  // Picks the files in the dialog and asks acquire/file with the extra members.
  void ask_import(const std::vector<std::string>& paths, const std::string& members);
  // The import's events, up to and including its completed event.
  std::vector<std::string> import(const std::vector<std::string>& paths,
                                  const std::string& members);
  static std::string completed(int count, int acquired);
  static std::string completed(int count) { return completed(count, count); }

  // The reading processes that have ended so far, from the debug log.
  std::vector<process_end> process_ends() const;
  // Their peaks, printed beside their limit; the Release build holds each within it.
  void print_processes(const char* what);
  // Every reading process ended as a finished one does (or as one that handed its step on to a
  // new process, its life's processor time spent).
  void expect_processes_finished(const char* what);
  // One reading process was ended for its memory, as this build holds it, and every other one
  // finished.
  void expect_one_ended_for_its_memory(const char* what);
  // One reading process was ended by its processor time (the system's SIGXCPU or the service's
  // SIGKILL, whichever measure passed first), and every other one finished. The import's event
  // tells that the processor time ended it.
  void expect_one_ended_by_its_processor_time(const char* what);
  // The child's own peak resident memory stays far below the budget, printed beside it.
  void expect_service_peak_low(const char* what);
  // The reading process the child runs now, or one that ended and that the child has not reaped;
  // 0 when there is none.
  pid_t reading_process() const;
  // info, answered at once by the child (none within limit_ms).
  std::optional<raw_http_answer> info(int limit_ms = 20000);

  std::string image_info(int number);
  // A GET of a stored page (image/get, the thumbnail), its status event read. A page of 81 million
  // pixels takes the sanitized child seconds to encode, more on a busy machine: the wait, as long
  // as an import's event may take, only bounds a hang.
  raw_http_answer get_page(const std::string& path_and_query);

  std::string files_;
  std::unique_ptr<event_holder> debugging_;
};
