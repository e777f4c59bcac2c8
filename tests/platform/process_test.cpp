#include "platform/process.h"
#include "platform/error_text.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "temp_folder.h"
#include "tests/program_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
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

}  // namespace
