// Helper processes: spoken to over their standard input and output, their standard error read
// apart, ended at once, reaped with how they ended and what they used; no wait on one is without
// a bound, neither a write it never takes nor the reap of one that a kill does not end.
#include "platform/helper_process.h"
#include "platform/error_text.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

// A shell that runs the script, as the helper.
bool start_shell(plat_helper_process& helper, const char* script,
                 std::vector<std::string> set = {}) {
  const char* args[] = {"/bin/sh", "-c", script};
  return helper.start("/bin/sh", args, set);
}

// What the helper writes to its output and error until both end (or the limit passes).
struct streams {
  std::string output;
  std::string error;
};

streams read_to_end(plat_helper_process& helper, int limit_ms = 10000) {
  streams got;
  bool output_open = true, error_open = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[256];
  while ((output_open || error_open) && std::chrono::steady_clock::now() < until) {
    plat_helper_ready ready = helper.wait(50);
    long n = 0;
    if (ready == plat_helper_ready::output) {
      n = helper.read_output(buffer, sizeof buffer);
      if (n > 0) got.output.append(buffer, static_cast<size_t>(n));
      if (n == 0) output_open = false;
    } else if (ready == plat_helper_ready::error) {
      n = helper.read_error(buffer, sizeof buffer);
      if (n > 0) got.error.append(buffer, static_cast<size_t>(n));
      if (n == 0) error_open = false;
    }
  }
  return got;
}

TEST(HelperProcesses, TalkOverTheirStandardStreams) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper,
                          "read line; echo \"got $line\"; echo warned >&2; "
                          "echo \"$QUILL_TEST_HELPER_VALUE\"; read rest || echo ended",
                          {"QUILL_TEST_HELPER_VALUE=given"}));
  EXPECT_GT(helper.process_id(), 0u);
  ASSERT_TRUE(helper.write("hello\n", 6, 5000));
  helper.end_input();
  streams got = read_to_end(helper);
  EXPECT_EQ(got.output, "got hello\ngiven\nended\n");
  EXPECT_EQ(got.error, "warned\n");
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(5000, &end));
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.signal, 0);
  EXPECT_GT(end.peak_bytes, 0u);
  EXPECT_FALSE(helper.reap(0, &end)) << "reaped twice";
}

TEST(HelperProcesses, AreEndedAtOnceAndTellTheirSignal) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper, "exec sleep 60"));
  EXPECT_GT(helper.peak_bytes_now(), 0u);
  EXPECT_EQ(helper.wait(20), plat_helper_ready::none);
  helper.kill();
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(5000, &end));
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.exit_code, -1);
  EXPECT_EQ(helper.peak_bytes_now(), 0u);
}

TEST(HelperProcesses, AReapThatWaitsInVainEndsIt) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper, "exec sleep 60"));
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(50, &end));
  EXPECT_EQ(end.signal, SIGKILL);
}

// Writing to a helper that has gone fails; it raises no SIGPIPE here.
TEST(HelperProcesses, AHelperThatHasGoneTakesNothing) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper, "exit 3"));
  read_to_end(helper);
  std::string block(1 << 20, 'x');
  EXPECT_FALSE(helper.write(block.data(), block.size(), 5000));
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(5000, &end));
  EXPECT_EQ(end.exit_code, 3);
}

// A helper that never reads: a write gives up once it has taken nothing for its wait.
TEST(HelperProcesses, AWriteToAHelperThatTakesNothingEnds) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper, "exec sleep 60"));
  std::string block(16 << 20, 'x');
  EXPECT_FALSE(helper.write(block.data(), block.size(), 100));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_TIMEOUT);
  EXPECT_EQ(helper.write_some(block.data(), block.size()), 0) << "it takes nothing now";
  EXPECT_EQ(helper.wait_input(20), plat_helper_ready::none);
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(0, &end));
  EXPECT_EQ(end.signal, SIGKILL);
}

// The processor time a helper has used, as the system counts it, while it runs.
TEST(HelperProcesses, TellTheProcessorTimeTheyUsed) {
  plat_helper_process helper;
  ASSERT_TRUE(start_shell(helper, "while :; do :; done"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (helper.processor_ms_now() < 300 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(helper.processor_ms_now(), 300u);
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(0, &end));
  EXPECT_GE(end.cpu_ms, 300u);
  EXPECT_EQ(helper.processor_ms_now(), 0u) << "reaped";
}

// Whether the process is still there, ended and not yet reaped included.
bool process_there(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// A helper that a kill does not end at once: the reap waits for it only so long, and it is reaped
// in the background once it ends. A tracer holds the killed helper (its parent cannot reap it
// until the tracer lets it go), as an uninterruptible sleep would.
TEST(HelperProcesses, AHelperThatAKillDoesNotEndIsReapedInTheBackground) {
  plat_helper_process helper;
  const char* args[] = {QUILL_CHILD_HELPER, "traceable"};
  ASSERT_TRUE(helper.start(QUILL_CHILD_HELPER, args));
  auto pid = static_cast<pid_t>(helper.process_id());
  // It says so once any process may trace it.
  std::string said;
  char buffer[64];
  auto said_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < said_until) {
    helper.wait(50);
    long n = helper.read_output(buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(said, "traceable\n");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t tracer = fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    close(ready[0]);
    close(release[1]);
    char seized = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 1 : 0;
    if (write(ready[1], &seized, 1) != 1) _exit(2);
    char go = 0;
    if (read(release[0], &go, 1) < 0) _exit(3);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char seized = 0;
  ASSERT_EQ(read(ready[0], &seized, 1), 1);
  close(ready[0]);
  ASSERT_EQ(seized, 1) << "the helper could not be traced";
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(0, &end));
  EXPECT_TRUE(end.in_background);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_TRUE(process_there(pid)) << "held by its tracer, it cannot have been reaped";
  // The tracer lets it go: the helper's end comes to this process, which reaps it.
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(tracer, &status, 0), tracer);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (process_there(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_there(pid)) << "the helper was never reaped";
}

TEST(HelperProcesses, AProgramThatIsNotThereDoesNotStart) {
  plat_helper_process helper;
  const char* args[] = {"/nonexistent/helper"};
  EXPECT_FALSE(helper.start("/nonexistent/helper", args));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(helper.started());
}

}  // namespace
