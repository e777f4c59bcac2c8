// The executable's start-up, roles and shutdown, seen from outside: exit codes, log files and
// the debugger output.
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr const char* k_child_event = "Global\\QuillScanChild";
constexpr const char* k_stop_event = "Global\\QuillScanStop";
constexpr int k_exit_limit_ms = 20000;

std::string utc_log_name() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char name[32];
  std::strftime(name, sizeof name, "%Y%m%d.log", &t);
  return name;
}

// A time zone (TZ) whose date differs from UTC's at this moment, so that a file named after one
// date cannot pass for one named after the other: 14 hours ahead from 11:00 UTC on, 11 hours
// behind before.
struct zone_apart {
  std::string tz;
  long offset_seconds;
};

zone_apart zone_with_another_date() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return t.tm_hour >= 11 ? zone_apart{"<+14>-14", 14 * 3600} : zone_apart{"<-11>+11", -11 * 3600};
}

// The date now in that zone, as "%Y%m%d".
std::string local_date(const zone_apart& zone) {
  std::time_t then = std::time(nullptr) + zone.offset_seconds;
  std::tm t{};
  gmtime_r(&then, &t);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &t);
  return date;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox.ok()); }

  // Holds the instance marker, so that quill_scan starts as the child.
  void hold_instance_marker() {
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
  }
  // Sets the stop event once the child holds it.
  void stop_child() {
    ASSERT_TRUE(wait_until([&] { return run_event_command(sandbox, "set", k_stop_event) == 0; },
                           k_exit_limit_ms));
  }
  bool logs_empty() {
    for (const char* name : {"http", "errors", "debug"})
      if (!files_in(sandbox.log_folder(name)).empty()) return false;
    return true;
  }

  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

// It says why on standard error, the one line there without the debugger lines, so that whoever
// started it (a person, a supervisor) knows.
TEST_F(Startup, SecondChildEndsWithThreeAndWritesNoLog) {
  hold_instance_marker();
  event_holder child(sandbox, k_child_event);
  ASSERT_TRUE(child.held());
  service.expect_exit(3);
  ASSERT_TRUE(start_quill_scan(service, sandbox, {{"QUILL_SCAN_DEBUG_OUTPUT", "0"}}));
  EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 3) << service.error_output();
  EXPECT_TRUE(logs_empty());
  EXPECT_EQ(service.error_output(),
            "quill_scan: another quill_scan is already serving (\"Global\\QuillScanChild\" "
            "exists); this one ends with exit code 3\n");
}

TEST_F(Startup, DataFolderThatIsAFileEndsWithFive) {
  std::ofstream(sandbox.data_folder()) << "not a folder";
  service.expect_exit(5);
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 5);
  EXPECT_NE(
      service.error_output().find("CreateDirectoryA " + sandbox.data_folder() + "/logs error ("),
      std::string::npos)
      << service.error_output();
}

TEST_F(Startup, FirstInstanceIsTheMonitorAndStartsTheChild) {
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  EXPECT_TRUE(wait_until([&] { return run_event_command(sandbox, "state", k_child_event) == 0; },
                         k_exit_limit_ms));
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanMonitor"), 0);
  EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 0);
  EXPECT_NE(service.error_output().find("monitor process quill scan"), std::string::npos);
  EXPECT_NE(service.error_output().find("child process quill scan"), std::string::npos);
}

TEST_F(Startup, TwainThreadThatNeverStartsEndsWithOne) {
  hold_instance_marker();
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(
      service, sandbox, {{"QUILL_SCAN_TEST_WAIT_MS", "300"}, {"QUILL_SCAN_TEST_TWAIN_HOLD", "1"}}));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  auto errors = files_in(sandbox.log_folder("errors"));
  ASSERT_EQ(errors.size(), 1u);
  std::string text = read_file(sandbox.log_folder("errors") + "/" + errors[0]);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"((^|\n)\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\|main\|main\|timed out waiting for twain thread to start\n)")))
      << text;
  // No debugging: the empty debug log went at the end.
  EXPECT_TRUE(files_in(sandbox.log_folder("debug")).empty());
}

TEST_F(Startup, NoTwainManagerEndsWithOne) {
  hold_instance_marker();
  // A Windows folder without the manager.
  std::string empty = sandbox.root() + "/no_manager";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(service, sandbox, {{"QUILL_SCAN_WINDIR", empty}}));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  auto errors = files_in(sandbox.log_folder("errors"));
  ASSERT_EQ(errors.size(), 1u);
  std::string text = read_file(sandbox.log_folder("errors") + "/" + errors[0]);
  EXPECT_NE(text.find("initialise_twain twn_init error 1"), std::string::npos) << text;
}

TEST_F(Startup, WhileDebuggingErrorLinesAlsoGoToTheDebugLog) {
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  hold_instance_marker();
  zone_apart zone = zone_with_another_date();
  std::string local_before = local_date(zone);
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(
      service, sandbox,
      {{"QUILL_SCAN_TEST_WAIT_MS", "300"}, {"QUILL_SCAN_TEST_TWAIN_HOLD", "1"}, {"TZ", zone.tz}}));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  auto debug = files_in(sandbox.log_folder("debug"));
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(std::regex_match(debug[0], std::regex(R"(\d{8}-\d{6}\.dbg)"))) << debug[0];
  // Named after the local date, in a zone whose date is not UTC's.
  std::string date = debug[0].substr(0, 8);
  EXPECT_TRUE(date == local_before || date == local_date(zone)) << debug[0] << " in " << zone.tz;
  EXPECT_NE(read_file(sandbox.log_folder("debug") + "/" + debug[0])
                .find("|main|main|timed out waiting for twain thread to start\n"),
            std::string::npos);
}

// The debugger lines reach standard error only when QUILL_SCAN_DEBUG_OUTPUT is 1, so that a
// user's terminal stays quiet.
TEST_F(Startup, DebuggerLinesOnlyWhenAskedFor) {
  hold_instance_marker();
  ASSERT_TRUE(start_quill_scan(service, sandbox, {{"QUILL_SCAN_DEBUG_OUTPUT", "0"}}));
  stop_child();
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 0);
  EXPECT_EQ(service.error_output(), "");
}

TEST_F(Startup, StopEventEndsTheChildWithZero) {
  hold_instance_marker();
  zone_apart zone = zone_with_another_date();
  std::string utc_before = utc_log_name();
  ASSERT_NE(utc_before, local_date(zone) + ".log") << "the zone must date differently";
  ASSERT_TRUE(start_quill_scan(service, sandbox, {{"TZ", zone.tz}}));
  stop_child();
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 0) << service.error_output();
  EXPECT_NE(service.error_output().find("child process quill scan"), std::string::npos);
  EXPECT_TRUE(files_in(sandbox.log_folder("errors")).empty());
  EXPECT_TRUE(files_in(sandbox.log_folder("debug")).empty());
  auto http = files_in(sandbox.log_folder("http"));
  ASSERT_EQ(http.size(), 1u);
  // The file is named after the UTC date of the start, not the local one; the test may
  // straddle midnight.
  EXPECT_TRUE(http[0] == utc_before || http[0] == utc_log_name()) << http[0] << " in " << zone.tz;
  EXPECT_EQ(
      read_file(sandbox.log_folder("http") + "/" + http[0]),
      "DateTime|ClientIP|HTTPVerb|URI|UserAgent|Referrer|HTTPStatus|WinStatus|BytesRecd|BytesSent|"
      "ContentType|RequestStatus|TimeTakenMsecs|LogData\n");
}

TEST_F(Startup, EndOfSessionEndsTheChildWithZero) {
  hold_instance_marker();
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  // Once the child holds its marker it is past its first steps; the signal may still come
  // before its window exists, which it must notice as well.
  ASSERT_TRUE(wait_until([&] { return run_event_command(sandbox, "state", k_child_event) == 0; },
                         k_exit_limit_ms));
  ASSERT_TRUE(service.signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 0) << service.error_output();
}

TEST_F(Startup, LogFolderThatIsAFileStopsStartUp) {
  std::filesystem::create_directories(sandbox.data_folder() + "/logs");
  std::ofstream(sandbox.log_folder("http")) << "not a folder";
  hold_instance_marker();
  service.expect_exit(1);
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 1);
  EXPECT_NE(service.error_output().find("read_log_paths http " + sandbox.log_folder("http") +
                                        " : r-w-d permissions not available"),
            std::string::npos)
      << service.error_output();
  // The logs were not open yet.
  EXPECT_TRUE(files_in(sandbox.log_folder("errors")).empty());
}

}  // namespace
