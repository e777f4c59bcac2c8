/*
 * Tests the session watcher, which turns a termination signal into a session-end message to a
 * window and a set event. session_proc records end-session messages in two globals,
 * pump_until_end_session dispatches queued messages until one arrives, and no_terminal_input puts
 * /dev/null on standard input for the duration of a test.
 */
#include "platform/session.h"
#include "platform/messages.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>

namespace {

// Written by session_proc and read by the test after pumping.
uintptr_t g_end_session_wparam = 0;
int g_end_sessions = 0;

intptr_t session_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == PLAT_WM_ENDSESSION) {
    g_end_sessions++;
    g_end_session_wparam = wparam;
  }
  return plat_default_window_proc(hwnd, message, wparam, lparam);
}

void pump_until_end_session() {
  plat_msg msg;
  // The loop runs up to 500 rounds of 10 ms, about 5 s in all. A wait with no handles returns
  // PLAT_WAIT_OBJECT_0 when the queue has input, and then every waiting message is dispatched.
  for (int i = 0; i < 500 && g_end_sessions == 0; i++) {
    if (plat_wait_any_or_queue({}, 10) == PLAT_WAIT_OBJECT_0)
      while (plat_peek_message(&msg, nullptr, true)) plat_dispatch_message(&msg);
  }
}

// Standard input from /dev/null while it lives: no terminal, as under nohup or a supervisor.
class no_terminal_input {
 public:
  // The original stdin is kept by dup and put back by the destructor. The /dev/null descriptor is
  // closed because stdin now refers to it.
  no_terminal_input() : saved_(dup(STDIN_FILENO)) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  ~no_terminal_input() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  no_terminal_input(const no_terminal_input&) = delete;
  no_terminal_input& operator=(const no_terminal_input&) = delete;

 private:
  int saved_;
};

class Session : public ::testing::TestWithParam<int> {};

TEST_P(Session, SignalDeliversTheSessionEndMessageToAWindow) {
  no_terminal_input input;
  plat_window_class cls{"QuillSessionWindow", session_proc, 0};
  ASSERT_NE(plat_register_class(&cls), 0);
  plat_hwnd hwnd = plat_create_window("QuillSessionWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(plat_session_watch_start());
  EXPECT_FALSE(plat_session_end_signalled());

  // The signal goes to this process. The watcher must turn it into one end-session message with
  // wparam 1.
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  pump_until_end_session();

  EXPECT_EQ(g_end_sessions, 1);
  EXPECT_EQ(g_end_session_wparam, 1u);
  EXPECT_TRUE(plat_session_end_signalled());
  // For a thread that waits on something other than the windows' messages; set right after they
  // were posted.
  EXPECT_EQ(plat_wait_one(plat_session_end_event(), 5000), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(plat_is_window(hwnd)) << "the default processing leaves the window alone";
  plat_session_watch_stop();
  plat_destroy_window(hwnd);
}

// SIGINT too, with or without a terminal.
INSTANTIATE_TEST_SUITE_P(Signals, Session, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST(SessionWatch, StopRestoresTheHandlers) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  ASSERT_TRUE(plat_session_watch_start());
  ASSERT_TRUE(plat_session_watch_start()) << "a second start is harmless";
  plat_session_watch_stop();
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  // Only the handler pointer is compared: stop must put back the handler that was in place before
  // the first start.
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

}  // namespace
