/*
 * Tests the access, error and debug logs. Each is opened on a folder with a number of days to
 * keep, purges older files at open, and writes lines of fields separated by bars. The debug log
 * writes only while its event is set, and error lines are copied into it then. Outside text is
 * escaped before logging, and a line the disk cannot take whole is written to standard error
 * instead. The fixture gives each test a temporary folder with the three subfolders and closes all
 * logs afterwards.
 */
#include "service/logs.h"

#include "platform/error_text.h"
#include "platform/named_event.h"
#include "platform/sync.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each log creates one file; tests use this to find it.
std::vector<fs::path> files_in(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The backdated modification time makes purge at open see the file as age old.
void age_file(const fs::path& path, std::chrono::hours age) {
  std::ofstream(path) << "old\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// A final newline adds no empty line, so the count is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs work while no file may grow past limit bytes, and returns what it wrote to standard error.
// The limit stands in for a full disk: a write past it fails as on a full disk (with the same
// system text), after the part that fits. Standard error goes into a pipe, which the limit does
// not bound.
std::string standard_error_of_full_disk(uint64_t limit, const std::function<void()>& work) {
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // Text already buffered goes to the real standard error, not into the pipe.
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  // The write end is closed once it is on descriptor 2; after stderr is restored no write end
  // remains, so the read loop below ends.
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  // Past RLIMIT_FSIZE a write raises SIGXFSZ, which ends the process by default; while it is
  // ignored, the write fails with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be set back to old afterwards.
  small.rlim_cur = limit;
  bool limited = setrlimit(RLIMIT_FSIZE, &small) == 0;
  // work runs only under the limit; otherwise its writes would not fail.
  if (limited) work();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Flushed while stderr is still the pipe, so what work wrote reaches the pipe before restoring.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(limited) << "the file size limit was refused";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  return text;
}

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // Folders are created first; a log opened on a folder that does not exist fails, as
    // OpeningFailures shows.
    for (const char* name : {"http", "errors", "debug"}) fs::create_directories(dir / name);
  }
  void TearDown() override {
    // Called even for logs a test never opened or already closed.
    close_http_logging();
    close_error_logging();
    close_debug_logging();
  }
  temp_folder dir;
  // Starts empty, so a failed init shows only its own reason.
  char error[512] = "";
};

// Open creates one file per folder. At close the error and debug files, never written, are
// removed; the access file stays, holding only its header of 14 column names.
TEST_F(Logs, EmptyErrorAndDebugFilesGoAtClose) {
  plat_unique_handle debugging(plat_event_create(true, false));
  ASSERT_EQ(init_debug_logging((dir / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  ASSERT_EQ(init_http_logging((dir / "http").c_str(), 7, error), 0) << error;
  EXPECT_EQ(files_in(dir / "errors").size(), 1u);
  EXPECT_EQ(files_in(dir / "debug").size(), 1u);
  close_http_logging();
  close_error_logging();
  close_debug_logging();
  EXPECT_TRUE(files_in(dir / "errors").empty());
  EXPECT_TRUE(files_in(dir / "debug").empty());
  auto http = files_in(dir / "http");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(
      read_all(http[0]),
      "DateTime|ClientIP|HTTPVerb|URI|UserAgent|Referrer|HTTPStatus|WinStatus|BytesRecd|BytesSent|"
      "ContentType|RequestStatus|TimeTakenMsecs|LogData\n");
}

// Error lines always reach the error log, but are copied to the debug log only while the event is
// set, like debug lines. Each line starts with a 19-character date and time and a bar, followed by
// the three arguments separated by bars.
TEST_F(Logs, ErrorLinesAreCopiedToTheDebugLogOnlyWhileDebugging) {
  // Created unset, so the debug log takes nothing until plat_event_set.
  plat_unique_handle debugging(plat_event_create(true, false));
  ASSERT_EQ(init_debug_logging((dir / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  write_error_log("main", "main", "first");
  write_debug_log("x", "y", "hidden");
  plat_event_set(debugging.get());
  EXPECT_TRUE(debug_logging_on());
  write_error_log("main", "main", "second");
  write_debug_log("x", "y", "shown");
  auto err = files_in(dir / "errors");
  auto dbg = files_in(dir / "debug");
  ASSERT_EQ(err.size(), 1u);
  ASSERT_EQ(dbg.size(), 1u);
  std::string errors = read_all(err[0]);
  std::string debug = read_all(dbg[0]);
  EXPECT_NE(errors.find("|main|main|first\n"), std::string::npos);
  EXPECT_NE(errors.find("|main|main|second\n"), std::string::npos);
  EXPECT_EQ(debug.find("first"), std::string::npos);
  EXPECT_EQ(debug.find("hidden"), std::string::npos);
  EXPECT_NE(debug.find("|main|main|second\n"), std::string::npos);
  EXPECT_NE(debug.find("|x|y|shown\n"), std::string::npos);
  // "dd-mm-yyyy hh:mm:ss|"
  ASSERT_GE(errors.size(), 20u);
  EXPECT_EQ(errors[2], '-');
  EXPECT_EQ(errors[5], '-');
  EXPECT_EQ(errors[10], ' ');
  EXPECT_EQ(errors[19], '|');
  EXPECT_TRUE(fs::exists(err[0]));
}

// Bytes below 0x20 and 0x7f become \xNN with two lowercase hex digits, while bars and valid UTF-8
// stay. Each byte of an invalid sequence is escaped on its own; in a cut sequence followed by x,
// only the cut bytes are escaped.
TEST(LogText, ControlBytesAndBytesThatAreNotUtf8AreEscaped) {
  struct row {
    std::string text;
    std::string logged;
  } rows[] = {
      {"plain text | with bars", "plain text | with bars"},
      {"a\r\nb\x1b[31m\x7f", "a\\x0d\\x0ab\\x1b[31m\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Valid UTF-8 stays: two, three and four bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
      // Lone bytes, overlong forms, surrogates, past U+10FFFF, cut sequences.
      {"\x9b\xff", "\\x9b\\xff"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
  };
  for (const row& r : rows) EXPECT_EQ(escape_log_text(r.text), r.logged) << r.logged;
}

// The CR LF would otherwise start a new line that looks like a real error line. Escaped, the
// forged date stays inside the first line, and no newline ever precedes it; the terminal control
// bytes in the debug text are escaped the same way.
TEST_F(Logs, OutsideTextCannotSplitOrForgeALine) {
  // Created set, so both logs take the error line.
  plat_unique_handle debugging(plat_event_create(true, true));
  ASSERT_EQ(init_debug_logging((dir / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  write_error_log("http", "listener", "bad\r\n01-01-2030 00:00:00|main|main|forged\xff");
  write_debug_log("http", "data", "{\"a\":\"\x1b]0;x\x07\"}");
  for (const char* folder : {"errors", "debug"}) {
    auto files = files_in(dir / folder);
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_all(files[0]);
    EXPECT_NE(text.find("|http|listener|bad\\x0d\\x0a01-01-2030 00:00:00|main|main|forged\\xff\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n01-01-2030"), std::string::npos) << text;
  }
  std::string debug = read_all(files_in(dir / "debug")[0]);
  EXPECT_NE(debug.find("|http|data|{\"a\":\"\\x1b]0;x\\x07\"}\n"), std::string::npos) << debug;
}

TEST_F(Logs, PurgeAtOpenByDaysToKeep) {
  age_file(dir / "errors/old.err", std::chrono::hours(4 * 24));
  age_file(dir / "errors/recent.err", std::chrono::hours(2 * 24));
  age_file(dir / "errors/other.txt", std::chrono::hours(10 * 24));
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  EXPECT_FALSE(fs::exists(dir / "errors/old.err"));
  EXPECT_TRUE(fs::exists(dir / "errors/recent.err"));
  EXPECT_TRUE(fs::exists(dir / "errors/other.txt"));
}

// 0 days turns purging off, so even a 20-year-old file survives.
TEST_F(Logs, ZeroDaysKeepsEveryFile) {
  age_file(dir / "http/20000101.log", std::chrono::hours(20 * 365 * 24));
  ASSERT_EQ(init_http_logging((dir / "http").c_str(), 0, error), 0) << error;
  EXPECT_TRUE(fs::exists(dir / "http/20000101.log"));
}

TEST_F(Logs, AccessLineKeepsItsColumns) {
  ASSERT_EQ(init_http_logging((dir / "http").c_str(), 7, error), 0) << error;
  http_log_record record{};
  plat_local_time(&record.arrival);
  record.arrival_counter = plat_performance_counter();
  record.bytes_received = 12;
  record.bytes_sent = 34;
  record.request_status = 's';
  // The bar and the newline each become a blank in column 3.
  http_log_set_field(record.uri, "image/get|x\ny");
  http_log_set_field(record.content_type, "image/png");
  // Only 63 of these 200 characters reach column 13.
  http_log_set_field(record.log_data, std::string(200, 'L'));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4711);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // Bar, CR and tab become blanks, 0xff is escaped and é stays: "Agent With Bars " is 16
  // characters, the escape 4, é 2 bytes and one a, which makes the 23 checked.
  std::string agent = "Agent|With\rBars\t\xff\xc3\xa9" + std::string(5000, 'a');
  // A null referrer is logged as "-" in column 5.
  http_log_request request{reinterpret_cast<const sockaddr*>(&address), sizeof address,
                           http_log_verb::post, agent.c_str(), nullptr};
  write_http_log(&record, &request, 200);
  http_log_record bare{};
  plat_local_time(&bare.arrival);
  bare.arrival_counter = plat_performance_counter();
  bare.request_status = '-';
  http_log_set_field(bare.log_data, "Not Found");
  // An unset URI shows as "-", but an unset content type as an empty column 10.
  http_log_request other{nullptr, 0, http_log_verb::others, "", ""};
  write_http_log(&bare, &other, 404);
  close_http_logging();

  auto files = files_in(dir / "http");
  ASSERT_EQ(files.size(), 1u);
  std::istringstream text(read_all(files[0]));
  std::string header, line, bare_line, extra;
  std::getline(text, header);
  std::getline(text, line);
  std::getline(text, bare_line);
  EXPECT_FALSE(std::getline(text, extra));
  // getline drops a trailing empty field, so one is added back; without it, a line that ends with
  // a bar would count 13 columns.
  auto columns = [](const std::string& l) {
    std::vector<std::string> out;
    std::stringstream in(l);
    std::string c;
    while (std::getline(in, c, '|')) out.push_back(c);
    if (!l.empty() && l.back() == '|') out.push_back("");
    return out;
  };
  auto c = columns(line);
  ASSERT_EQ(c.size(), 14u) << line;
  EXPECT_EQ(c[1], "127.0.0.1");
  EXPECT_EQ(c[2], "Post");
  EXPECT_EQ(c[3], "image/get x y");
  // Control characters and bars become blanks; bytes that are not UTF-8 are escaped.
  EXPECT_EQ(c[4].substr(0, 23),
            "Agent With Bars \\xff\xc3\xa9"
            "a");
  EXPECT_EQ(c[5], "-");
  EXPECT_EQ(c[6], "200");
  EXPECT_EQ(c[8], "12");
  EXPECT_EQ(c[9], "34");
  EXPECT_EQ(c[10], "image/png");
  EXPECT_EQ(c[11], "s");
  EXPECT_EQ(c[13], std::string(63, 'L'));
  auto b = columns(bare_line);
  ASSERT_EQ(b.size(), 14u) << bare_line;
  EXPECT_EQ(b[1], "-");
  EXPECT_EQ(b[2], "Others");
  EXPECT_EQ(b[3], "-");
  EXPECT_EQ(b[6], "404");
  EXPECT_EQ(b[10], "");
  EXPECT_EQ(b[11], "-");
  EXPECT_EQ(b[13], "Not Found");
}

// A null path returns 3 with a message, no error buffer returns 1, and a missing folder returns 1
// with error 2 and the file path it tried.
TEST_F(Logs, OpeningFailures) {
  EXPECT_EQ(init_error_logging(nullptr, 3, error), 3);
  EXPECT_STREQ(error, "init_error_logging log_path is NULL");
  EXPECT_EQ(init_http_logging((dir / "http").c_str(), 3, nullptr), 1);
  EXPECT_EQ(init_debug_logging((dir / "missing").c_str(), 3, nullptr, error), 1);
  EXPECT_EQ(
      std::string(error).rfind("init_debug_logging error 2 opening file " + (dir / "missing/"), 0),
      0u)
      << error;
  // Nothing was opened: writers do nothing.
  write_error_log("a", "b", "c");
}

// A line that its file does not take whole (no room at all, or room for a part of it) leaves the
// file as it was, with no half line for the next line to join, and goes to standard error once,
// naming its log and file.
TEST_F(Logs, ALineTheDiskCannotTakeGoesToStandardErrorInstead) {
  plat_unique_handle debugging(plat_event_create(true, false));
  ASSERT_EQ(init_debug_logging((dir / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  ASSERT_EQ(init_http_logging((dir / "http").c_str(), 7, error), 0) << error;
  // A record started now, with only log data and no request, so the text follows the last bar.
  auto access_line = [](const std::string& text) {
    http_log_record record{};
    http_log_start(&record);
    http_log_set_field(record.log_data, text);
    write_http_log(&record, static_cast<const http_log_request*>(nullptr), 500);
  };
  struct row {
    const char* folder;
    const char* log;
    bool debugging;
    std::function<void(const std::string&)> write;
    const char* before_text;  // what comes before the text in the line
  };
  const row rows[] = {
      {"errors", "error log", false,
       [](const std::string& text) { write_error_log("http", "processor", text.c_str()); },
       "|http|processor|"},
      {"debug", "debug log", true,
       [](const std::string& text) { write_debug_log("api", "process_request", text.c_str()); },
       "|api|process_request|"},
      {"http", "access log", false, access_line, "|"},
  };
  // The write stopped by the size limit is expected to be reported with code 112 and the disk-full
  // text.
  const std::string full = "(112) " + std::string(system_error_text(PLAT_ERR_DISK_FULL));
  for (const row& r : rows) {
    // Room 0 lets nothing of the line in, and room 10 lets part of it in; either way the file must
    // end exactly as before.
    for (uint64_t room : {uint64_t{0}, uint64_t{10}}) {
      SCOPED_TRACE(std::string(r.log) + " with room for " + std::to_string(room) + " bytes");
      if (r.debugging)
        plat_event_set(debugging.get());
      else
        plat_event_reset(debugging.get());
      // A first line makes the file exist with a known size, and the limit is set to that size
      // plus room.
      r.write("a line before");
      auto files = files_in(dir / r.folder);
      ASSERT_EQ(files.size(), 1u);
      const std::string before = read_all(files[0]);
      const std::string text = "the reason of a failure " + std::to_string(room);
      std::string reported =
          standard_error_of_full_disk(before.size() + room, [&] { r.write(text); });
      EXPECT_EQ(read_all(files[0]), before) << "nothing of the lost line stays in the file";
      std::vector<std::string> lines = lines_of(reported);
      ASSERT_EQ(lines.size(), 1u) << reported;
      const std::string lead = "quill_scan: lost from the " + std::string(r.log) + " " +
                               files[0].string() + " (" + full + "): ";
      // The report names the program, the log, its file and the system error, then gives the lost
      // line with the fields that would have preceded the text in the file.
      EXPECT_EQ(lines[0].rfind(lead, 0), 0u) << lines[0];
      const std::string end = r.before_text + text;
      EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), end.size())), end)
          << lines[0];

      // With room again the next line is written whole, on a line of its own.
      r.write("a line after");
      std::string after = read_all(files[0]);
      ASSERT_EQ(after.rfind(before, 0), 0u) << after;
      std::vector<std::string> added = lines_of(after.substr(before.size()));
      ASSERT_EQ(added.size(), 1u) << after;
      EXPECT_NE(added[0].find(std::string(r.before_text) + "a line after"), std::string::npos)
          << added[0];
    }
  }
}

// The error log's copy in the debug log is the same line: when both lose it, it is reported once.
TEST_F(Logs, AnErrorLineBothLogsLoseIsReportedOnce) {
  // Set from the start, so each error line also goes to the debug log.
  plat_unique_handle debugging(plat_event_create(true, true));
  ASSERT_EQ(init_debug_logging((dir / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  write_error_log("main", "main", "first");
  fs::path errors = files_in(dir / "errors").at(0);
  fs::path debug = files_in(dir / "debug").at(0);
  const std::string before = read_all(errors);
  ASSERT_EQ(read_all(debug).size(), before.size()) << "both logs hold the same line";
  // The limit equals each file's size, so neither file has room for the second line.
  std::string reported =
      standard_error_of_full_disk(before.size(), [] { write_error_log("main", "main", "second"); });
  EXPECT_EQ(read_all(errors), before);
  EXPECT_EQ(read_all(debug).size(), before.size());
  std::vector<std::string> lines = lines_of(reported);
  // Reported once, under the error log's file, not once per log.
  ASSERT_EQ(lines.size(), 1u) << reported;
  EXPECT_EQ(lines[0].rfind("quill_scan: lost from the error log " + errors.string() + " (", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("|main|main|second"), std::string::npos) << lines[0];
}

// No cutoff comes back for 0 or an unknown unit letter. Day and hour cutoffs differ by 23 hours in
// units of 1e7 per second, within one second. compare_file_times gives -1 when the first time is
// later, 0 when equal, and 1 when earlier.
TEST(Retention, Cutoff) {
  EXPECT_FALSE(retention_cutoff('d', 0));
  EXPECT_FALSE(retention_cutoff('x', 3));
  auto day = retention_cutoff('d', 1);
  auto hour = retention_cutoff('h', 1);
  ASSERT_TRUE(day && hour);
  EXPECT_NEAR(static_cast<double>(*hour - *day), 23.0 * 3600 * 1e7, 1e7);
  EXPECT_EQ(compare_file_times(100, 99), -1);
  EXPECT_EQ(compare_file_times(100, 100), 0);
  EXPECT_EQ(compare_file_times(100, 101), 1);
}

}  // namespace
