// The monitor seen from outside: it starts the child, obeys the control files of the data folder,
// restarts a child that ends unexpectedly (after growing delays when it keeps failing at once),
// and ends on "Global\QuillScanMonitor" and at the end of the session.
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

constexpr const char* k_child_event = "Global\\QuillScanChild";
constexpr const char* k_monitor_event = "Global\\QuillScanMonitor";
constexpr const char* k_debugging_event = "Global\\QuillScanDebugging";
constexpr const char* k_origin = "Origin: http://localhost:8080";
constexpr int k_limit_ms = 20000;
// Long enough for an unwanted restart to show; restarts come at once or after a second or more.
constexpr int k_quiet_ms = 400;

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox.ok()); }

  void start(const env_list& env = {}) { ASSERT_TRUE(start_quill_scan(monitor, sandbox, env)); }
  // Starts the monitor with a scripted child whose starts are logged in starts.log.
  void start_scripted(const std::string& body, env_list env = {}) {
    std::string script =
        write_script(sandbox, "child.sh", "date +%s%N >> \"$QUILL_TEST_STARTS\"\n" + body);
    env.push_back({"QUILL_SCAN_CHILD_PROGRAM", script});
    env.push_back({"QUILL_TEST_STARTS", starts_log()});
    start(env);
  }
  std::string starts_log() const { return sandbox.root() + "/starts.log"; }
  // The start times of the scripted child, in nanoseconds of the wall clock.
  std::vector<long long> starts() const {
    std::istringstream in(read_file(starts_log()));
    std::vector<long long> times;
    for (long long t = 0; in >> t;) times.push_back(t);
    return times;
  }

  // The monitor's one child once it is a running child of the service (it holds its marker),
  // other than `other`; 0 when none came.
  pid_t running_child(pid_t other = 0) {
    pid_t found = 0;
    wait_until(
        [&] {
          auto children = child_processes(monitor.pid());
          if (children.size() != 1 || children[0] == other ||
              event_state(sandbox, k_child_event).empty())
            return false;
          found = children[0];
          return true;
        },
        k_limit_ms);
    return found;
  }
  bool child_gone() { return child_processes(monitor.pid()).empty(); }
  // No child is started during a short while.
  bool stays_without_child() {
    return !wait_until([&] { return !child_gone(); }, k_quiet_ms);
  }
  std::string data_file(const std::string& name) const {
    return sandbox.data_folder() + "/" + name;
  }
  void touch(const std::string& name) const { std::ofstream(data_file(name)) << ""; }
  bool exists(const std::string& name) const { return std::filesystem::exists(data_file(name)); }
  std::optional<int> end_monitor() {
    if (run_event_command(sandbox, "set", k_monitor_event) != 0) return std::nullopt;
    return monitor.wait_exit(k_limit_ms);
  }
  // How many requests the child wrote to its debug log.
  size_t debug_logged_requests() const {
    std::string text;
    for (const auto& name : files_in(sandbox.log_folder("debug")))
      text += read_file(sandbox.log_folder("debug") + "/" + name);
    size_t n = 0;
    for (size_t at = text.find("|http|url|"); at != std::string::npos;
         at = text.find("|http|url|", at + 1))
      n++;
    return n;
  }
  bool info_answered() const {
    auto answer = http_exchange(sandbox.port(),
                                http_request_text("GET", "/marlune/info", sandbox.port()), 5000);
    return answer.has_value() && answer->status == 200;
  }
  // Opens a pulse stream on the connection; the token of its first chunk, empty on failure.
  std::string reserve(raw_http_connection& stream) {
    if (!stream.connected() ||
        !stream.send_bytes(http_request_text("POST", "/marlune/reserve", sandbox.port(), {k_origin},
                                             R"({"name":"Monitor_Test"})")))
      return "";
    auto head = stream.read_answer(k_limit_ms, true);
    if (!head || head->status != 200) return "";
    std::string first = stream.read_chunk(5000).value_or("");
    std::smatch match;
    if (!std::regex_search(first, match,
                           std::regex(R"re("status":"success".*"token":"([0-9a-f-]{36})")re")))
      return "";
    return match[1];
  }
  size_t count(const std::string& text) const {
    std::string out = monitor.error_output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }

  service_sandbox sandbox;
  sandbox_process monitor;
};

// Nothing held beforehand: the program is the monitor, and its child serves the API.
TEST_F(Monitor, StartedWithNoMarkersTheChildAnswersInfo) {
  start();
  std::optional<raw_http_answer> answer;
  EXPECT_TRUE(wait_until(
      [&] {
        answer = http_exchange(sandbox.port(),
                               http_request_text("GET", "/marlune/info", sandbox.port()), 5000);
        return answer.has_value() && answer->status == 200;
      },
      k_limit_ms))
      << monitor.error_output();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(answer->body.find(R"("method":"info")"), std::string::npos) << answer->body;
  EXPECT_EQ(child_processes(monitor.pid()).size(), 1u);
  EXPECT_EQ(count("monitor process quill scan"), 1u);
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, StopFileStopsTheChildAndStartFileStartsItAgain) {
  start();
  pid_t first = running_child();
  ASSERT_NE(first, 0) << monitor.error_output();
  touch("stop.txt");
  ASSERT_TRUE(wait_until([&] { return child_gone() && !exists("stop.txt"); }, k_limit_ms));
  EXPECT_TRUE(stays_without_child());
  // The monitor writes its line once it has collected the child, which on a loaded machine may
  // come after the child is seen gone.
  EXPECT_TRUE(wait_until([&] { return count("child exitted with code 0 stop signal 1") == 1u; },
                         k_limit_ms))
      << monitor.error_output();

  touch("START.txt");
  EXPECT_NE(running_child(first), 0);
  EXPECT_TRUE(wait_until([&] { return !exists("START.txt"); }, k_limit_ms));
  EXPECT_TRUE(wait_until([&] { return count("child process quill scan") == 2u; }, k_limit_ms));
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, RestartFileRestartsARunningChildAndStartsAMissingOne) {
  start();
  pid_t first = running_child();
  ASSERT_NE(first, 0);
  touch("restart.now");
  pid_t second = running_child(first);
  EXPECT_NE(second, 0);
  EXPECT_TRUE(wait_until([&] { return !exists("restart.now"); }, k_limit_ms));

  touch("stop.txt");
  ASSERT_TRUE(wait_until([&] { return child_gone(); }, k_limit_ms));
  touch("restart.now");
  EXPECT_NE(running_child(second), 0);
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, StopAndRestartTogetherRestartTheChild) {
  start();
  pid_t first = running_child();
  ASSERT_NE(first, 0);
  // Whether or not the two land in one batch, the child must end up restarted.
  touch("stop.txt");
  touch("restart.txt");
  EXPECT_NE(running_child(first), 0) << monitor.error_output();
  EXPECT_TRUE(
      wait_until([&] { return !exists("stop.txt") && !exists("restart.txt"); }, k_limit_ms));
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, DebugFileSwitchesDebuggingWhileOtherFilesDoNot) {
  start();
  ASSERT_NE(running_child(), 0);
  EXPECT_EQ(event_state(sandbox, k_debugging_event), "not set");
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  EXPECT_EQ(debug_logged_requests(), 0u);
  touch("Debug.on");
  EXPECT_TRUE(
      wait_until([&] { return event_state(sandbox, k_debugging_event) == "set"; }, k_limit_ms));
  // The running child follows the switch.
  EXPECT_TRUE(info_answered());
  EXPECT_EQ(debug_logged_requests(), 1u);
  touch("other.txt");
  std::filesystem::remove(data_file("other.txt"));
  // A marker file after the others: once its batch is seen, so were theirs.
  touch("start.marker");
  ASSERT_TRUE(wait_until([&] { return !exists("start.marker"); }, k_limit_ms));
  EXPECT_EQ(event_state(sandbox, k_debugging_event), "set");
  EXPECT_TRUE(exists("Debug.on"));

  std::filesystem::rename(data_file("Debug.on"), data_file("debug-off.txt"));
  EXPECT_TRUE(
      wait_until([&] { return event_state(sandbox, k_debugging_event) == "not set"; }, k_limit_ms));
  std::filesystem::rename(data_file("debug-off.txt"), data_file("debug.txt"));
  EXPECT_TRUE(
      wait_until([&] { return event_state(sandbox, k_debugging_event) == "set"; }, k_limit_ms));
  std::filesystem::remove(data_file("debug.txt"));
  EXPECT_TRUE(
      wait_until([&] { return event_state(sandbox, k_debugging_event) == "not set"; }, k_limit_ms));
  EXPECT_TRUE(info_answered());
  EXPECT_EQ(debug_logged_requests(), 1u);
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, DebugOptionOfTheIniFileSetsDebuggingAtStart) {
  std::filesystem::create_directories(sandbox.data_folder());
  std::ofstream(data_file("quill_scan.ini")) << "[options]\ndebug=On\n";
  start();
  ASSERT_NE(running_child(), 0);
  EXPECT_EQ(event_state(sandbox, k_debugging_event), "set");
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  EXPECT_EQ(debug_logged_requests(), 1u);
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, OrdersFoundAtStartAreDeletedWithoutEffect) {
  std::filesystem::create_directories(sandbox.data_folder() + "/stop.d");
  for (const char* name : {"stop.txt", "restart.txt", "start.txt", "debug.txt"}) touch(name);
  start();
  pid_t first = running_child();
  ASSERT_NE(first, 0);
  EXPECT_FALSE(exists("stop.txt"));
  EXPECT_FALSE(exists("restart.txt"));
  EXPECT_FALSE(exists("start.txt"));
  EXPECT_TRUE(exists("debug.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(data_file("stop.d")));
  EXPECT_EQ(event_state(sandbox, k_debugging_event), "set");
  // Their deletion orders nothing either: the first child keeps running.
  touch("start.marker");
  ASSERT_TRUE(wait_until([&] { return !exists("start.marker"); }, k_limit_ms));
  EXPECT_EQ(child_processes(monitor.pid()), std::vector<pid_t>{first});
  EXPECT_EQ(end_monitor(), 0);
  EXPECT_EQ(count("child process quill scan"), 1u);
}

TEST_F(Monitor, MonitorEventStopsTheChildAndEndsTheMonitor) {
  start();
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  EXPECT_EQ(end_monitor(), 0);
  EXPECT_FALSE(process_alive(child));
  EXPECT_EQ(count("child exitted with code 0 stop signal 1"), 1u) << monitor.error_output();
  EXPECT_EQ(count("exit monitor"), 1u);
}

TEST_F(Monitor, EndOfSessionEndsBothWithoutARestart) {
  start();
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(monitor.signal(SIGTERM));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 0) << monitor.error_output();
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, k_limit_ms));
  // No new child holds the marker.
  EXPECT_TRUE(wait_until([&] { return event_state(sandbox, k_child_event).empty(); }, k_limit_ms));
  EXPECT_EQ(count("child process quill scan"), 1u) << monitor.error_output();
}

// SIGTERM or SIGHUP to the monitor alone, as a service manager or kill sends it, or SIGINT
// without a terminal (under nohup or a supervisor): the monitor hands the end on to its child,
// which ends as at the end of its own session (code 0, its logs clean), the port stops answering,
// and the monitor ends with 0 without a restart.
class MonitorSignal : public Monitor, public ::testing::WithParamInterface<int> {};

TEST_P(MonitorSignal, EndOfSessionToTheMonitorAloneEndsBoth) {
  const std::string tray = sandbox.root() + "/tray";
  start({{"QUILL_SCAN_TRAY_FILE", tray}});
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  ASSERT_TRUE(monitor.signal(GetParam()));
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 0) << monitor.error_output();
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, k_limit_ms));
  EXPECT_FALSE(info_answered());
  EXPECT_EQ(count("child exitted with code 0 stop signal 0"), 1u) << monitor.error_output();
  EXPECT_EQ(count("child did not end"), 0u);
  EXPECT_TRUE(event_state(sandbox, k_child_event).empty());
  EXPECT_TRUE(files_in(sandbox.log_folder("errors")).empty());
  EXPECT_EQ(count("child process quill scan"), 1u);
  // As at the end of the session, the child left its tray icon alone, as the session takes it.
  EXPECT_EQ(read_file(tray), "104 quill_scan ready\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, MonitorSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Whether the process ignores the signal (SigIgn of its status).
bool ignores(pid_t pid, int number) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1) & 1) != 0;
  return false;
}

// SIGINT ignored when the program started, as a non-interactive shell starts `cmd &`, stays
// ignored by the monitor and its child: both serve on, and nothing is restarted.
TEST_F(Monitor, SigintIgnoredAtTheStartStaysIgnoredByBoth) {
  monitor.ignore_at_start(SIGINT);
  start();
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  EXPECT_TRUE(ignores(monitor.pid(), SIGINT));
  EXPECT_TRUE(ignores(child, SIGINT));
  ASSERT_TRUE(monitor.signal(SIGINT));
  ASSERT_EQ(kill(child, SIGINT), 0);
  EXPECT_TRUE(info_answered());
  EXPECT_EQ(end_monitor(), 0) << monitor.error_output();
  EXPECT_EQ(count("child exitted with code 0 stop signal 1"), 1u) << monitor.error_output();
  EXPECT_EQ(count("child process quill scan"), 1u);
}

// Orphans of the test's programs come to the test while it lives (a child subreaper), which can
// then reap them and read their exit codes.
class orphans_come_here {
 public:
  orphans_come_here() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~orphans_come_here() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  orphans_come_here(const orphans_come_here&) = delete;
  orphans_come_here& operator=(const orphans_come_here&) = delete;
};

// The exit code (128 + its signal) of a process that came to the test, once it ended; none when
// it still runs after limit_ms.
std::optional<int> reap_orphan(pid_t pid, int limit_ms) {
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit_ms);
  return code;
}

// However the monitor ends, killed too, its child ends with it as at the end of its session: no
// child serves on where no monitor stops or restarts it, holding the port and the marker that
// would end every new start with code 3. A new start serves.
TEST_F(Monitor, KilledMonitorTakesItsChildWithIt) {
  orphans_come_here orphans;
  start();
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  monitor.expect_exit(128 + SIGKILL);
  ASSERT_TRUE(monitor.signal(SIGKILL));
  ASSERT_EQ(monitor.wait_exit(k_limit_ms), 128 + SIGKILL);
  std::optional<int> child_end = reap_orphan(child, k_limit_ms);
  if (!child_end) {
    kill(child, SIGKILL);
    reap_orphan(child, k_limit_ms);
  }
  EXPECT_EQ(child_end, 0) << "the child served on, or did not end cleanly";
  EXPECT_FALSE(info_answered());
  EXPECT_TRUE(event_state(sandbox, k_child_event).empty());
  EXPECT_TRUE(files_in(sandbox.log_folder("errors")).empty());

  sandbox_process next;
  ASSERT_TRUE(start_quill_scan(next, sandbox));
  EXPECT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms)) << next.error_output();
  EXPECT_EQ(run_event_command(sandbox, "set", k_monitor_event), 0);
  EXPECT_EQ(next.wait_exit(k_limit_ms), 0) << next.error_output();
}

// A child that does not end when the end of the session is handed on to it is ended once its
// time has passed (shortened here), and the monitor still ends with 0.
TEST_F(Monitor, ChildThatOutlivesTheEndOfTheSessionIsEnded) {
  const std::string ready = sandbox.root() + "/ready";
  start_scripted("trap '' TERM\n: > '" + ready + "'\nexec sleep 120\n",
                 {{"QUILL_SCAN_TEST_WAIT_MS", "500"}});
  auto children = child_processes(monitor.pid());
  ASSERT_TRUE(wait_until(
      [&] {
        children = child_processes(monitor.pid());
        return children.size() == 1 && std::filesystem::exists(ready);
      },
      k_limit_ms));
  ASSERT_TRUE(monitor.signal(SIGTERM));
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 0) << monitor.error_output();
  EXPECT_TRUE(wait_until([&] { return !process_alive(children[0]); }, k_limit_ms));
  EXPECT_EQ(count("child did not end within 500 ms of the end of the session: ended"), 1u)
      << monitor.error_output();
  EXPECT_EQ(count("child exitted with code 137 stop signal 0"), 1u);
  EXPECT_EQ(starts().size(), 1u);
  if (process_alive(children[0])) kill(children[0], SIGKILL);
}

// Ctrl-C in the terminal that runs the program reaches both processes; both end, the child
// cleanly (its error log stayed empty and went), and nothing is restarted.
TEST_F(Monitor, CtrlCInTheTerminalEndsBoth) {
  monitor.use_terminal();
  start();
  pid_t child = running_child();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms));
  ASSERT_TRUE(monitor.signal_terminal_group(SIGINT));
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 0) << monitor.error_output();
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, k_limit_ms));
  EXPECT_TRUE(wait_until([&] { return event_state(sandbox, k_child_event).empty(); }, k_limit_ms));
  EXPECT_TRUE(files_in(sandbox.log_folder("errors")).empty());
  EXPECT_EQ(count("child process quill scan"), 1u);
}

// A child killed in the middle of a reservation is replaced at once, and the new one can be
// reserved and released.
TEST_F(Monitor, KilledChildIsRestartedAtOnceAndServesANewReservation) {
  start();
  pid_t first = running_child();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms)) << monitor.error_output();
  raw_http_connection old_stream(sandbox.port());
  std::string old_token = reserve(old_stream);
  ASSERT_FALSE(old_token.empty());
  // A child that ran for a few seconds is restarted without delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_NE(running_child(first), 0);
  EXPECT_EQ(count("child exitted with code 137 stop signal 0"), 1u) << monitor.error_output();
  EXPECT_EQ(count("child restart in"), 0u);

  ASSERT_TRUE(wait_until([&] { return info_answered(); }, k_limit_ms)) << monitor.error_output();
  raw_http_connection stream(sandbox.port());
  std::string token = reserve(stream);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, old_token);
  auto release =
      http_exchange(sandbox.port(), http_request_text("POST", "/marlune/release", sandbox.port(),
                                                      {k_origin, "x-quillscan-token: " + token}));
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->status, 200);
  EXPECT_EQ(release->body, R"({"method":"release","status":"success"})");
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, ChildEndingWithTwoIsRestarted) {
  start_scripted("exit 2\n");
  EXPECT_TRUE(wait_until([&] { return starts().size() >= 2; }, k_limit_ms))
      << monitor.error_output();
  EXPECT_EQ(end_monitor(), 0);
  EXPECT_GE(count("child exitted with code 2 stop signal 0"), 1u);
}

TEST_F(Monitor, ChildEndingWithOneEndsTheMonitor) {
  start_scripted("exit 1\n");
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 0);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(count("child exitted with code 1 stop signal 0"), 1u) << monitor.error_output();
}

TEST_F(Monitor, ChildStoppedFromOutsideIsNotRestarted) {
  start_scripted("exec " + bin_program("quill_scan_event") + " hold 'Global\\QuillScanChild'\n");
  ASSERT_TRUE(wait_until([&] { return !event_state(sandbox, k_child_event).empty(); }, k_limit_ms));
  // Another program sets the stop event, and the child ends by itself (here: killed).
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop"), 0);
  auto children = child_processes(monitor.pid());
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(kill(children[0], SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return count("child exitted with code 137 stop signal 1") == 1; },
                         k_limit_ms))
      << monitor.error_output();
  EXPECT_TRUE(stays_without_child());
  EXPECT_EQ(event_state(sandbox, "Global\\QuillScanStop"), "not set");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(end_monitor(), 0);
}

// A child that fails at once is restarted after 1, 2, 4 ... seconds, and the waits hold up
// nothing: the monitor event ends the monitor in the middle of one.
TEST_F(Monitor, ChildThatFailsAtOnceIsRestartedAfterGrowingDelays) {
  start_scripted("exit 6\n");
  ASSERT_TRUE(wait_until([&] { return starts().size() >= 3; }, k_limit_ms))
      << monitor.error_output();
  EXPECT_EQ(end_monitor(), 0);
  auto times = starts();
  ASSERT_EQ(times.size(), 3u) << "the 4 s delay held up the monitor event";
  // Lower bounds only: a restart can come late on a busy machine, never early. The wall clock
  // may differ from the monitor's by a few milliseconds.
  EXPECT_GE(times[1] - times[0], 950'000'000LL);
  EXPECT_GE(times[2] - times[1], 1950'000'000LL);
  EXPECT_EQ(count("child restart in 1000 ms"), 1u) << monitor.error_output();
  EXPECT_EQ(count("child restart in 2000 ms"), 1u);
  EXPECT_EQ(count("child restart in 4000 ms"), 1u);
}

// During a delay no child runs: a start file starts one at once, a stop file keeps it from coming.
TEST_F(Monitor, ControlFilesAreObeyedDuringARestartDelay) {
  start_scripted("exit 6\n");
  ASSERT_TRUE(wait_until([&] { return count("child restart in 1000 ms") == 1; }, k_limit_ms));
  ASSERT_TRUE(wait_until([&] { return count("child restart in 2000 ms") == 1; }, k_limit_ms));
  touch("stop.txt");
  ASSERT_TRUE(wait_until([&] { return !exists("stop.txt"); }, k_limit_ms));
  // The 2 s restart would have come by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(starts().size(), 2u);
  touch("start.txt");
  EXPECT_TRUE(wait_until([&] { return starts().size() == 3; }, k_limit_ms));
  EXPECT_EQ(end_monitor(), 0);
}

TEST_F(Monitor, ChildThatCannotBeStartedEndsTheMonitorWithEight) {
  monitor.expect_exit(8);
  start({{"QUILL_SCAN_CHILD_PROGRAM", sandbox.root() + "/no-such-program"}});
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 8);
  EXPECT_EQ(count("Error 2 launching child process on start"), 1u) << monitor.error_output();
}

TEST_F(Monitor, LosingTheDataFolderEndsTheMonitorWithNine) {
  start_scripted("exec " + bin_program("quill_scan_event") + " hold 'Global\\QuillScanChild'\n");
  ASSERT_TRUE(wait_until([&] { return !event_state(sandbox, k_child_event).empty(); }, k_limit_ms));
  auto children = child_processes(monitor.pid());
  ASSERT_EQ(children.size(), 1u);
  monitor.expect_exit(9);
  std::filesystem::remove_all(sandbox.data_folder());
  EXPECT_EQ(monitor.wait_exit(k_limit_ms), 9);
  EXPECT_EQ(count("ReadDirectoryChangesW failed error 5"), 1u) << monitor.error_output();
  // The child ended with the monitor.
  EXPECT_TRUE(wait_until([&] { return !process_alive(children[0]); }, k_limit_ms));
  if (process_alive(children[0])) kill(children[0], SIGKILL);
}

}  // namespace
