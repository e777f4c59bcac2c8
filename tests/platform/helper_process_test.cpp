// Helper processes: spoken to over their standard input and output, their standard error read
// apart, ended at once, reaped with how they ended and what they used.
#include "platform/helper_process.h"
#include "platform/error_text.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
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
  ASSERT_TRUE(helper.write("hello\n", 6));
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
  EXPECT_FALSE(helper.write(block.data(), block.size()));
  plat_helper_end end;
  ASSERT_TRUE(helper.reap(5000, &end));
  EXPECT_EQ(end.exit_code, 3);
}

TEST(HelperProcesses, AProgramThatIsNotThereDoesNotStart) {
  plat_helper_process helper;
  const char* args[] = {"/nonexistent/helper"};
  EXPECT_FALSE(helper.start("/nonexistent/helper", args));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(helper.started());
}

}  // namespace
