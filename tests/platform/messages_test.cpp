/*
 * Tests the Windows-style message layer: per-thread queues and posting between threads, waits that
 * end on a handle or on queue input, the quit message, thread and window timers, and window
 * classes, creation and destruction with dispatch to a window procedure. recording_proc appends
 * each message a test window receives to g_log. The Windows fixture points g_log at its own log
 * and registers the class, so each case sees only its own messages. Cases without the fixture
 * leave g_log null, and recording_proc then only passes messages on.
 */
#include "platform/messages.h"
#include "platform/error_text.h"
#include "platform/sync.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A private message number above PLAT_WM_USER, distinct from every PLAT_WM_ message the tests
// check.
constexpr uint32_t k_test_message = PLAT_WM_USER + 7;

// Records what the test windows receive.
struct window_log {
  std::vector<uint32_t> messages;
  // What the procedure returns for PLAT_WM_CREATE; a case sets it to -1 to make creation fail.
  intptr_t create_answer = 0;
  void* create_param = nullptr;
};
window_log* g_log = nullptr;

intptr_t recording_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (g_log != nullptr) {
    g_log->messages.push_back(message);
    if (message == PLAT_WM_CREATE) {
      // For PLAT_WM_CREATE, lparam points to the creation parameters, and their create_param is
      // the last argument given to plat_create_window.
      g_log->create_param = reinterpret_cast<plat_create_params*>(lparam)->create_param;
      return g_log->create_answer;
    }
  }
  // Every message, logged or not, is passed on to the default procedure. The close case expects
  // the window to be gone after PLAT_WM_CLOSE is dispatched here.
  return plat_default_window_proc(hwnd, message, wparam, lparam);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log;
    plat_window_class cls{"QuillTestWindow", recording_proc, 0};
    // Zero means the registration failed.
    ASSERT_NE(plat_register_class(&cls), 0);
  }
  void TearDown() override {
    plat_unregister_class("QuillTestWindow");
    g_log = nullptr;
  }
  window_log log;
};

TEST(Messages, PostFromAnotherThreadWakesAWaitOnObjectsOrQueue) {
  plat_unique_handle event(plat_event_create(true, false));
  plat_msg msg;
  // A peek that does not remove anything creates this thread's queue. Posting to a thread that
  // never created one fails, as a later case shows.
  EXPECT_FALSE(plat_peek_message(&msg, nullptr, false));  // makes the queue
  const uint32_t me = plat_current_thread_id();
  std::thread poster([&] {
    plat_sleep(30);
    EXPECT_TRUE(plat_post_thread_message(me, k_test_message, 11, 22));
  });
  plat_handle handles[1] = {event.get()};
  // With one handle, the index just past it, PLAT_WAIT_OBJECT_0 + 1, means queue input ended the
  // wait; the event is never set.
  EXPECT_EQ(plat_wait_any_or_queue(handles, 5000), PLAT_WAIT_OBJECT_0 + 1);
  poster.join();
  ASSERT_TRUE(plat_peek_message(&msg, nullptr, true));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, k_test_message);
  EXPECT_EQ(msg.wparam, 11u);
  EXPECT_EQ(msg.lparam, 22);
  EXPECT_FALSE(plat_peek_message(&msg, nullptr, true));
}

TEST(Messages, ObjectsComeBeforeQueueInput) {
  plat_unique_handle event(plat_event_create(true, true));
  ASSERT_TRUE(plat_post_message(nullptr, k_test_message, 0, 0));
  plat_handle handles[1] = {event.get()};
  // The signalled event and the queued message are both ready, and the handle's index wins. After
  // the event is reset, the same message makes the wait return the queue's index.
  EXPECT_EQ(plat_wait_any_or_queue(handles, 0), PLAT_WAIT_OBJECT_0);
  plat_event_reset(event.get());
  EXPECT_EQ(plat_wait_any_or_queue(handles, 0), PLAT_WAIT_OBJECT_0 + 1);
}

TEST(Messages, PostingToAThreadWithoutQueueFails) {
  std::atomic<uint32_t> id{0};
  plat_unique_handle done(plat_event_create(true, false));
  std::thread quiet([&] {
    id = plat_current_thread_id();
    plat_wait_one(done.get(), PLAT_INFINITE);
  });
  while (id == 0) plat_sleep(1);
  EXPECT_FALSE(plat_post_thread_message(id, k_test_message, 0, 0));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_THREAD_ID);
  plat_event_set(done.get());
  quiet.join();
  EXPECT_FALSE(plat_post_thread_message(123456789, k_test_message, 0, 0));
}

TEST(Messages, QueueGoesWithItsThread) {
  std::atomic<uint32_t> id{0};
  std::thread worker([&] {
    plat_msg msg;
    plat_peek_message(&msg, nullptr, false);
    id = plat_current_thread_id();
  });
  worker.join();
  // The worker created a queue, but the queue ended with the thread, so posting to its id fails.
  EXPECT_FALSE(plat_post_thread_message(id, k_test_message, 0, 0));
}

TEST(Messages, QuitComesAfterPostedMessagesAndGetAnswersZero) {
  // The quit message is posted first yet delivered after the ordinary message. plat_get_message
  // answers 0 for it and carries the exit code in wparam.
  plat_post_quit_message(3);
  ASSERT_TRUE(plat_post_message(nullptr, k_test_message, 1, 0));
  plat_msg msg;
  EXPECT_EQ(plat_get_message(&msg, nullptr), 1);
  EXPECT_EQ(msg.message, k_test_message);
  EXPECT_EQ(plat_get_message(&msg, nullptr), 0);
  EXPECT_EQ(msg.message, PLAT_WM_QUIT);
  EXPECT_EQ(msg.wparam, 3u);
  EXPECT_FALSE(plat_peek_message(&msg, nullptr, true)) << "the quit message is taken once";
}

TEST(Messages, GetWaitsForAMessageFromAnotherThread) {
  plat_msg msg;
  plat_peek_message(&msg, nullptr, false);
  const uint32_t me = plat_current_thread_id();
  std::thread poster([&] {
    plat_sleep(20);
    plat_post_thread_message(me, k_test_message, 5, 0);
  });
  EXPECT_EQ(plat_get_message(&msg, nullptr), 1);
  EXPECT_EQ(msg.wparam, 5u);
  poster.join();
}

TEST(Messages, ThreadTimerDeliversTimerMessages) {
  // Long enough that a loaded machine still looks before it is due.
  uintptr_t id = plat_set_timer(nullptr, 0, 300);
  ASSERT_NE(id, 0u);
  plat_msg msg;
  EXPECT_FALSE(plat_peek_message(&msg, nullptr, true)) << "not due yet";
  // The handle list is empty, so PLAT_WAIT_OBJECT_0 is the queue's index here: the timer came due.
  EXPECT_EQ(plat_wait_any_or_queue({}, 5000), PLAT_WAIT_OBJECT_0);
  ASSERT_TRUE(plat_peek_message(&msg, nullptr, true));
  EXPECT_EQ(msg.message, PLAT_WM_TIMER);
  EXPECT_EQ(msg.wparam, id);
  EXPECT_FALSE(plat_peek_message(&msg, nullptr, true)) << "one pending timer message at a time";
  EXPECT_EQ(plat_get_message(&msg, nullptr), 1);
  EXPECT_EQ(msg.message, PLAT_WM_TIMER) << "and it comes again";
  EXPECT_TRUE(plat_kill_timer(nullptr, id));
  // After the kill no timer message comes, so the short wait times out, and a second kill of the
  // same id fails.
  EXPECT_EQ(plat_wait_any_or_queue({}, 60), PLAT_WAIT_TIMEOUT);
  EXPECT_FALSE(plat_kill_timer(nullptr, id));
}

TEST_F(Windows, CreateMessageIsDeliveredBeforeCreationReturns) {
  int param = 0;
  plat_hwnd hwnd = plat_create_window("quilltestwindow", "", 0, 0, 0, 100, 100, nullptr, &param);
  ASSERT_NE(hwnd, nullptr);
  // PLAT_WM_CREATE is delivered synchronously, so it is logged before plat_create_window returns,
  // with the caller's pointer as create_param. The lowercase class name still finds the class.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], PLAT_WM_CREATE);
  EXPECT_EQ(log.create_param, &param);
  EXPECT_TRUE(plat_is_window(hwnd));
  EXPECT_EQ(plat_window_thread_id(hwnd), plat_current_thread_id());
  EXPECT_TRUE(plat_destroy_window(hwnd));
  EXPECT_FALSE(plat_is_window(hwnd));
  EXPECT_EQ(log.messages.back(), PLAT_WM_DESTROY);
}

TEST_F(Windows, CreateAnsweringMinusOneIsNotCreated) {
  log.create_answer = -1;
  // When PLAT_WM_CREATE answers -1, creation is abandoned, but the window still receives
  // PLAT_WM_DESTROY.
  EXPECT_EQ(plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr), nullptr);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.back(), PLAT_WM_DESTROY);
}

TEST_F(Windows, ClassRulesAndUnknownClass) {
  plat_window_class again{"QUILLTESTWINDOW", recording_proc, 0};
  EXPECT_EQ(plat_register_class(&again), 0);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(plat_create_window("NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_CLASS_DOES_NOT_EXIST);
}

TEST_F(Windows, PostedMessageIsDispatchedToTheProcedureAndCloseDestroys) {
  plat_hwnd hwnd = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  std::thread poster([&] {
    EXPECT_TRUE(plat_post_message(hwnd, k_test_message, 0, 0));
    EXPECT_TRUE(plat_post_message(hwnd, PLAT_WM_CLOSE, 0, 0));
  });
  poster.join();
  plat_msg msg;
  while (plat_is_window(hwnd) && plat_get_message(&msg, nullptr) > 0) plat_dispatch_message(&msg);
  EXPECT_FALSE(plat_is_window(hwnd));
  std::vector<uint32_t> expected{PLAT_WM_CREATE, k_test_message, PLAT_WM_CLOSE, PLAT_WM_DESTROY};
  EXPECT_EQ(log.messages, expected);
  EXPECT_FALSE(plat_post_message(hwnd, k_test_message, 0, 0));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, OnlyTheOwningThreadDestroysAWindow) {
  plat_hwnd hwnd = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  bool destroyed = true;
  std::thread other([&] { destroyed = plat_destroy_window(hwnd); });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(plat_is_window(hwnd));
  EXPECT_TRUE(plat_destroy_window(hwnd));
}

TEST_F(Windows, WindowTimerGoesToTheWindowAndStopsWithIt) {
  plat_hwnd hwnd = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  // A window timer returns the id the caller chose, 9.
  EXPECT_EQ(plat_set_timer(hwnd, 9, 15), 9u);
  plat_msg msg;
  ASSERT_EQ(plat_get_message(&msg, nullptr), 1);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.message, PLAT_WM_TIMER);
  EXPECT_EQ(msg.wparam, 9u);
  plat_dispatch_message(&msg);
  EXPECT_EQ(log.messages.back(), PLAT_WM_TIMER);
  EXPECT_TRUE(plat_destroy_window(hwnd));
  // Destroying the window stops its timer, so nothing arrives within 60 ms.
  EXPECT_EQ(plat_wait_any_or_queue({}, 60), PLAT_WAIT_TIMEOUT);
}

// A timer set from another thread for a window of a thread already asleep in its queue wakes it
// when due, not only at its next message.
TEST_F(Windows, ATimerSetFromAnotherThreadWakesTheSleepingOwner) {
  plat_hwnd hwnd = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  std::thread setter([&] {
    plat_sleep(50);
    EXPECT_EQ(plat_set_timer(hwnd, 4, 20), 4u);
  });
  plat_msg msg;
  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(plat_get_message(&msg, nullptr), 1);
  EXPECT_EQ(msg.message, PLAT_WM_TIMER);
  // The five-second bound is generous; it only shows that the owner woke on the timer instead of
  // sleeping until some other message.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  setter.join();
  EXPECT_TRUE(plat_kill_timer(hwnd, 4));
  EXPECT_TRUE(plat_destroy_window(hwnd));
}

TEST_F(Windows, WindowsOfAnEndedThreadAreGone) {
  plat_hwnd hwnd = nullptr;
  std::thread owner(
      [&] { hwnd = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr); });
  owner.join();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(plat_is_window(hwnd));
}

TEST_F(Windows, PostToEveryWindowReachesWindowsOfAllThreads) {
  plat_hwnd mine = plat_create_window("QuillTestWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
  plat_unique_handle done(plat_event_create(true, false));
  plat_unique_handle ready(plat_event_create(true, false));
  std::atomic<uint32_t> seen{0};
  std::thread other([&] {
    plat_window_class cls{"QuillOtherWindow",
                          [](plat_hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; },
                          0};
    plat_register_class(&cls);
    plat_hwnd theirs = plat_create_window("QuillOtherWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr);
    plat_event_set(ready.get());
    plat_msg msg;
    // The other thread records the message only if it arrived for its own window.
    if (plat_get_message(&msg, nullptr) > 0 && msg.hwnd == theirs) seen = msg.message;
    plat_wait_one(done.get(), PLAT_INFINITE);
    plat_destroy_window(theirs);
  });
  // Waits until the other window exists, so the broadcast counts both windows.
  plat_wait_one(ready.get(), PLAT_INFINITE);
  // The result is the number of windows posted to: this thread's window and the other thread's.
  EXPECT_EQ(plat_post_to_every_window(k_test_message, 0, 0), 2u);
  plat_msg msg;
  ASSERT_TRUE(plat_peek_message(&msg, nullptr, true));
  EXPECT_EQ(msg.hwnd, mine);
  // Lets the other thread destroy its window and finish only after it has taken the message.
  plat_event_set(done.get());
  other.join();
  EXPECT_EQ(seen.load(), k_test_message);
  plat_destroy_window(mine);
}

}  // namespace
