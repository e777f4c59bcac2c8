// What the tests require of every program they start: it ends with the exit code the test expects
// and its standard error holds no report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer. A program under a sanitizer that nobody listens to can leak or
// corrupt memory without any test noticing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// The first sanitizer report in a program's output, from the line that opens it (at most a few
// kilobytes); empty when there is none.
std::string sanitizer_report(std::string_view output);

// The leak suppressions file (library leaks that are not ours) that every program started by a
// test is given.
const char* lsan_suppressions_file();

// A failure of the running test (or, outside a test, a line on standard error): for checks made
// where a gtest assertion cannot be, such as destructors shared with benchmarks.
void report_program_problem(const std::string& text);

// For programs started through the platform's own process launcher (below), whose standard error is
// this test's: while it lives, every program started from this process writes any sanitizer report
// into a fresh folder of its own instead; reports() gathers what came.
class sanitizer_log_folder {
 public:
  sanitizer_log_folder();
  ~sanitizer_log_folder();
  sanitizer_log_folder(const sanitizer_log_folder&) = delete;
  sanitizer_log_folder& operator=(const sanitizer_log_folder&) = delete;

  // Every report written so far, each under its file's name; empty when none.
  std::string reports() const;

 private:
  std::string folder_;
  std::string saved_asan_;
  std::string saved_ubsan_;
  bool had_asan_ = false;
  bool had_ubsan_ = false;
};

// A test that starts programs through the platform's launcher: a sanitizer report of any of them
// fails it.
class launched_programs_test : public ::testing::Test {
 protected:
  void TearDown() override {
    std::string reports = sanitizer_logs_.reports();
    EXPECT_TRUE(reports.empty()) << "a program the test started reported:\n" << reports;
  }

 private:
  sanitizer_log_folder sanitizer_logs_;
};
