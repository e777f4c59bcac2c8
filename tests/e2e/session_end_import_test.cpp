// The end of the session during an import, however it reaches the monitor (SIGTERM or SIGINT to
// the monitor alone, Ctrl-C in its terminal): the child takes it as it takes the stop event, at
// once, the import stopped as a release stops it, and both processes end with 0. The import is
// held with its reading process inside a page's step; held so, each file would take the service's
// wait for a process that does no work, longer than the monitor's wait for its child. SIGINT or
// SIGHUP that was ignored when the program started is no end of the session: the import goes on.
#include "tests/documents/image_bombs.h"
#include "tests/e2e/reading_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// Caps both the monitor's wait for its child after it handed the end on and the service's wait
// for a reading process that does no work.
constexpr const char* k_wait_ms = "10000";
constexpr int k_files = 4;

struct session_end_case {
  const char* name;
  int signal;
  bool terminal;  // Ctrl-C: SIGINT to both processes through their terminal
};

void PrintTo(const session_end_case& c, std::ostream* out) { *out << c.name; }

class signal_during_import : public reading_fixture {
 protected:
  size_t said(const std::string& text) const {
    std::string out = service.error_output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }
  std::string error_log() const {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("errors")))
      text += read_file(sandbox.log_folder("errors") + "/" + name);
    return text;
  }
};

class SessionEndDuringImport : public signal_during_import,
                               public ::testing::WithParamInterface<session_end_case> {};

TEST_P(SessionEndDuringImport, EndsBothAndStopsTheImport) {
  const session_end_case& c = GetParam();
  monitored = true;
  if (c.terminal) service.use_terminal();
  hold_point held(sandbox, "reading_page_step");
  ASSERT_NO_FATAL_FAILURE(start_reserved(
      {{"QUILL_SCAN_TEST_HOLD", "reading_page_step"}, {"QUILL_SCAN_TEST_WAIT_MS", k_wait_ms}}));
  std::vector<std::string> paths;
  const fixtures::bytes page = bombs::png(40, 30, false, true);
  for (int i = 0; i < k_files; ++i)
    paths.push_back(
        write("page" + std::to_string(i) + ".png", std::string(page.begin(), page.end())));
  ASSERT_NO_FATAL_FAILURE(ask_import(paths, ""));
  ASSERT_TRUE(held.reached(READING_EVENT_LIMIT_MS)) << "no page's step was begun";
  std::vector<pid_t> children = child_processes(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children[0];

  if (c.terminal)
    ASSERT_TRUE(service.signal_terminal_group(SIGINT));
  else
    ASSERT_TRUE(service.signal(c.signal));
  EXPECT_EQ(service.wait_exit(READING_EVENT_LIMIT_MS), 0) << service.error_output();
  EXPECT_EQ(said("did not end within"), 0u) << service.error_output();
  EXPECT_EQ(said("child exitted with code 0 stop signal 0"), 1u) << service.error_output();
  EXPECT_EQ(said("child process quill scan"), 1u);
  EXPECT_NE(
      error_log().find("|process_file_acquire_task|import stopped: the reservation has ended"),
      std::string::npos)
      << error_log();
  EXPECT_FALSE(process_alive(child));
  // The stream ends without the import's end.
  while (std::optional<std::string> line = next_event_line(2000))
    EXPECT_EQ(line->find(R"("status":"completed")"), std::string::npos) << *line;
}

INSTANTIATE_TEST_SUITE_P(EachWay, SessionEndDuringImport,
                         ::testing::Values(session_end_case{"SigtermToTheMonitor", SIGTERM, false},
                                           session_end_case{"SigintToTheMonitor", SIGINT, false},
                                           session_end_case{"CtrlCInTheTerminal", SIGINT, true}),
                         [](const ::testing::TestParamInfo<session_end_case>& info) {
                           return std::string(info.param.name);
                         });

// SIGINT or SIGHUP ignored when the program started (`cmd &` in a non-interactive shell, nohup)
// and sent to the whole process group while a page is read: it reaches the reading process too,
// which ignores it as the monitor and the child do. The page is stored, and the service ends as
// it always does (the harness's stop, code 0).
class IgnoredSignalDuringImport : public signal_during_import,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(IgnoredSignalDuringImport, ThePageIsStored) {
  const int signal = GetParam();
  monitored = true;
  // A process group of its own, which the signal reaches whole.
  service.use_terminal();
  service.ignore_at_start(signal);
  hold_point held(sandbox, "reading_page_step");
  ASSERT_NO_FATAL_FAILURE(start_reserved({{"QUILL_SCAN_TEST_HOLD", "reading_page_step"}}));
  const fixtures::bytes page = bombs::png(40, 30, false, true);
  const std::string path = write("page.png", std::string(page.begin(), page.end()));
  ASSERT_NO_FATAL_FAILURE(ask_import({path}, ""));
  ASSERT_TRUE(held.reached(READING_EVENT_LIMIT_MS)) << "no page's step was begun";

  ASSERT_TRUE(service.signal_terminal_group(signal));
  ASSERT_TRUE(held.let_go());
  std::vector<std::string> events;
  while (std::optional<std::string> line = next_event_line(READING_EVENT_LIMIT_MS)) {
    events.push_back(*line);
    if (line->find(R"("status":"completed")") != std::string::npos) break;
  }
  EXPECT_EQ(events, (std::vector<std::string>{import_page_event(path, 1, 1), completed(1)}));
  EXPECT_EQ(said("child process quill scan"), 1u) << service.error_output();
}

INSTANTIATE_TEST_SUITE_P(EachSignal, IgnoredSignalDuringImport, ::testing::Values(SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
