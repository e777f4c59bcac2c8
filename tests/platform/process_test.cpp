#include "platform/process.h"
#include "platform/error_text.h"
#include "platform/helper_process.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "temp_folder.h"
#include "tests/program_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

class Processes : public launched_programs_test {};

uint32_t exit_code_after(plat_handle process, uint32_t limit_ms = 5000) {
  if (plat_wait_one(process, limit_ms) != PLAT_WAIT_OBJECT_0) return PLAT_STILL_ACTIVE;
  uint32_t code = 0;
  EXPECT_TRUE(plat_process_exit_code(process, &code));
  return code;
}

plat_unique_handle launch_helper(std::initializer_list<const char*> words,
                                 uint32_t* pid = nullptr) {
  std::vector<const char*> args{QUILL_CHILD_HELPER};
  args.insert(args.end(), words);
  return plat_unique_handle(plat_process_launch(QUILL_CHILD_HELPER, args, pid));
}

TEST_F(Processes, ExitCodeIsReadBack) {
  plat_unique_handle child = launch_helper({"exit", "7"});
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code_after(child.get()), 7u);
}

TEST_F(Processes, RunningChildIsStillActiveAndSigkillGives137) {
  uint32_t pid = 0;
  plat_unique_handle child = launch_helper({"sleep", "60000"}, &pid);
  ASSERT_TRUE(child);
  ASSERT_NE(pid, 0u);
  uint32_t code = 0;
  ASSERT_TRUE(plat_process_exit_code(child.get(), &code));
  EXPECT_EQ(code, PLAT_STILL_ACTIVE);
  EXPECT_EQ(plat_wait_one(child.get(), 0), PLAT_WAIT_TIMEOUT);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_EQ(exit_code_after(child.get()), 137u);
}

TEST_F(Processes, WaitsTogetherWithEventsAndTheLowestIndexWins) {
  plat_unique_handle event(plat_event_create(true, false));
  plat_unique_handle child = launch_helper({"exit", "0"});
  ASSERT_TRUE(event && child);
  plat_handle handles[] = {event.get(), child.get()};
  EXPECT_EQ(plat_wait_any(handles, 5000), PLAT_WAIT_OBJECT_0 + 1);
  plat_event_set(event.get());
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_OBJECT_0);
}

TEST_F(Processes, NoDescriptorReachesTheChild) {
  // One descriptor opened the careless way, without close-on-exec.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  plat_unique_handle child = launch_helper({"fds"});
  close(leaky);
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code_after(child.get()), 0u);
}

TEST_F(Processes, ArgumentsAreNotReadByAShell) {
  // Through a shell this would run a second command and end with 0.
  plat_unique_handle child = launch_helper({"exit", "3; exit 0"});
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code_after(child.get()), 3u);
}

TEST_F(Processes, MissingProgramFailsWithFileNotFound) {
  const char* args[] = {"/nonexistent/quill"};
  EXPECT_EQ(plat_process_launch("/nonexistent/quill", args, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_process_launch("/bin/true", {}, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
}

TEST_F(Processes, SelfLaunchCanBeReplacedByAScriptedChild) {
  EXPECT_EQ(plat_self_launch_program(), "/proc/self/exe");
  setenv("QUILL_SCAN_CHILD_PROGRAM", QUILL_CHILD_HELPER, 1);
  setenv("QUILL_TEST_CHILD_SCRIPT", "exit 42", 1);
  plat_unique_handle child(plat_process_launch_self(nullptr));
  unsetenv("QUILL_SCAN_CHILD_PROGRAM");
  unsetenv("QUILL_TEST_CHILD_SCRIPT");
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code_after(child.get()), 42u);
}

TEST_F(Processes, ChildWhoseHandleWasClosedIsStillReaped) {
  uint32_t pid = 0;
  plat_unique_handle child = launch_helper({"sleep", "60000"}, &pid);
  ASSERT_TRUE(child);
  child.reset();
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  EXPECT_TRUE(eventually([&] { return stat(proc.c_str(), &st) != 0; }))
      << "no zombie is left behind";
}

// A signal reaches the child while it runs; once it has ended (and its id may be another
// process's) it is left alone. The end of the session is handed on as SIGTERM.
TEST_F(Processes, SignalsReachTheChildOnlyWhileItRuns) {
  uint32_t pid = 0;
  plat_unique_handle child = launch_helper({"sleep", "60000"}, &pid);
  ASSERT_TRUE(child);
  EXPECT_TRUE(plat_session_end_hand_on(child.get()));
  EXPECT_EQ(exit_code_after(child.get()), 143u);
  EXPECT_TRUE(plat_session_end_hand_on(child.get()));
  EXPECT_TRUE(plat_process_terminate(child.get()));
  uint32_t code = 0;
  ASSERT_TRUE(plat_process_exit_code(child.get(), &code));
  EXPECT_EQ(code, 143u);
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  EXPECT_TRUE(eventually([&] { return stat(proc.c_str(), &st) != 0; }))
      << "no zombie is left behind";

  plat_unique_handle other = launch_helper({"sleep", "60000"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(plat_process_terminate(other.get()));
  EXPECT_EQ(exit_code_after(other.get()), 137u);

  plat_unique_handle event(plat_event_create(true, false));
  EXPECT_FALSE(plat_process_signal(event.get(), SIGTERM));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
}

// How a tied child that came to the test (a child subreaper) once its launcher ended ends: its
// wait status, once it ended; the test fails when it still runs after 20 s (it is then killed).
int end_of_tied_child(pid_t tied) {
  int status = 0;
  pid_t reaped = 0;
  EXPECT_TRUE(eventually([&] { return (reaped = waitpid(tied, &status, WNOHANG)) == tied; }, 20000))
      << "the tied child runs on";
  if (reaped != tied) {
    kill(tied, SIGKILL);
    waitpid(tied, &status, 0);
  }
  return status;
}

// A child tied to its launcher gets SIGTERM when the launcher ends, however it ends (here it is
// killed). The child is a grandchild of the test, which takes it in once orphaned and reaps it.
TEST_F(Processes, ChildTiedToItsLauncherEndsWhenTheLauncherIsKilled) {
  temp_folder dir;
  const std::string pid_file = dir / "tied.pid";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  plat_unique_handle launcher = launch_helper({"tied", pid_file.c_str()});
  ASSERT_TRUE(launcher);
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(pid_file);
        std::getline(in, text);
        return in.good() && !text.empty();
      },
      20000));
  const pid_t tied = static_cast<pid_t>(std::stol(text));
  ASSERT_TRUE(plat_process_terminate(launcher.get()));
  EXPECT_EQ(exit_code_after(launcher.get()), 137u);
  int status = end_of_tied_child(tied);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// A launcher that ends before its child is tied to it sends no signal at its end: the child,
// tied too late, ends at once by the signal it would have had. The test setting holds the child
// until its launcher has ended, and the launcher's launch until the child runs its program, so
// the test ends the launcher while the child waits.
TEST_F(Processes, ChildWhoseLauncherEndedBeforeItWasTiedEnds) {
  temp_folder dir;
  const std::string pid_file = dir / "tied.pid";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  setenv("QUILL_SCAN_TEST_TIE_LATE", "1", 1);
  uint32_t launcher_pid = 0;
  plat_unique_handle launcher = launch_helper({"tied", pid_file.c_str()}, &launcher_pid);
  unsetenv("QUILL_SCAN_TEST_TIE_LATE");
  ASSERT_TRUE(launcher);
  const std::string children = "/proc/" + std::to_string(launcher_pid) + "/task/" +
                               std::to_string(launcher_pid) + "/children";
  pid_t tied = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(children);
        return static_cast<bool>(in >> tied);
      },
      20000))
      << "the launcher started no child";
  ASSERT_TRUE(plat_process_terminate(launcher.get()));
  EXPECT_EQ(exit_code_after(launcher.get()), 137u);
  int status = end_of_tied_child(tied);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_FALSE(std::ifstream(pid_file).good()) << "the launch returned before the launcher ended";
}

TEST_F(Processes, ClosedHandleIsRefused) {
  plat_handle child = plat_process_launch(
      QUILL_CHILD_HELPER, std::initializer_list<const char*>{QUILL_CHILD_HELPER, "exit", "0"},
      nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(plat_close_handle(child));
  uint32_t code;
  EXPECT_FALSE(plat_process_exit_code(child, &code));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
}

// What a signal ignored when the watcher starts becomes, here and in a launched child (either
// launch: a child process, a helper process): SIGINT and SIGHUP stay ignored in both (a
// non-interactive shell's `cmd &`, nohup), SIGTERM still ends the session, and a signal the
// program ignores for itself is the child's own again.
struct ignored_case {
  int signal;
  bool ignored_here;
  bool ignored_by_the_child;
  bool kept;  // listed by plat_session_ignored_signals
};

class IgnoredAtStart : public launched_programs_test,
                       public ::testing::WithParamInterface<ignored_case> {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(GetParam().signal, &ignore, &before_), 0);
  }
  void TearDown() override {
    plat_session_watch_stop();
    sigaction(GetParam().signal, &before_, nullptr);
    launched_programs_test::TearDown();
  }
  struct sigaction before_ {};
};

TEST_P(IgnoredAtStart, StaysIgnoredOnlyForTheUsersSignals) {
  const ignored_case& c = GetParam();
  ASSERT_TRUE(plat_session_watch_start());
  struct sigaction now {};
  ASSERT_EQ(sigaction(c.signal, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler == SIG_IGN, c.ignored_here);
  sigset_t kept;
  sigemptyset(&kept);
  plat_session_ignored_signals(&kept);
  EXPECT_EQ(sigismember(&kept, c.signal) == 1, c.kept);

  const std::string number = std::to_string(c.signal);
  const char* args[] = {QUILL_CHILD_HELPER, "ignores", number.c_str()};
  plat_unique_handle child(plat_process_launch(QUILL_CHILD_HELPER, args, nullptr));
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code_after(child.get(), 20000), c.ignored_by_the_child ? 0u : 1u);
  plat_helper_process helper;
  ASSERT_TRUE(helper.start(QUILL_CHILD_HELPER, args));
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(20000, &end));
  EXPECT_EQ(end.exit_code, c.ignored_by_the_child ? 0 : 1) << "a helper process";

  if (c.kept) {
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    EXPECT_FALSE(plat_session_end_signalled());
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredAtStart,
                         ::testing::Values(ignored_case{SIGINT, true, true, true},
                                           ignored_case{SIGHUP, true, true, true},
                                           ignored_case{SIGTERM, false, false, false},
                                           ignored_case{SIGPIPE, true, false, false}),
                         [](const ::testing::TestParamInfo<ignored_case>& info) {
                           return std::string(sigabbrev_np(info.param.signal));
                         });

}  // namespace
