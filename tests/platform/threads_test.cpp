#include "platform/threads.h"
#include "platform/error_text.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

struct gate {
  plat_unique_handle go{plat_event_create(true, false)};
  std::atomic<uint32_t> id{0};
};

uint32_t wait_for_gate(void* arg) {
  auto* g = static_cast<gate*>(arg);
  g->id = plat_current_thread_id();
  plat_wait_one(g->go.get(), PLAT_INFINITE);
  return 17;
}

TEST(Threads, HandleSignalsAtTheEndAndExitCodeIsStillActiveBefore) {
  gate g;
  uint32_t id = 0;
  plat_unique_handle thread(plat_thread_start(wait_for_gate, &g, &id));
  ASSERT_TRUE(thread);
  EXPECT_NE(id, 0u);

  uint32_t code = 0;
  ASSERT_TRUE(plat_thread_exit_code(thread.get(), &code));
  EXPECT_EQ(code, PLAT_STILL_ACTIVE);
  EXPECT_EQ(plat_wait_one(thread.get(), 20), PLAT_WAIT_TIMEOUT);

  plat_event_set(g.go.get());
  EXPECT_EQ(plat_wait_one(thread.get(), 5000), PLAT_WAIT_OBJECT_0);
  ASSERT_TRUE(plat_thread_exit_code(thread.get(), &code));
  EXPECT_EQ(code, 17u);
  EXPECT_EQ(g.id.load(), id) << "the id given at start is the thread's own";
  EXPECT_EQ(plat_wait_one(thread.get(), 0), PLAT_WAIT_OBJECT_0)
      << "an ended thread stays signalled";
}

TEST(Threads, ClosingTheHandleLetsTheThreadRunOn) {
  gate g;
  plat_handle thread = plat_thread_start(wait_for_gate, &g, nullptr);
  plat_handle copy = nullptr;
  ASSERT_TRUE(plat_duplicate_handle(thread, &copy));
  ASSERT_TRUE(plat_close_handle(thread));
  plat_event_set(g.go.get());
  EXPECT_EQ(plat_wait_one(copy, 5000), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(plat_close_handle(copy));
}

TEST(Threads, IdsAreDistinctAlsoForThreadsStartedElsewhere) {
  std::set<uint32_t> ids{plat_current_thread_id()};
  std::thread a([&] { ids.insert(plat_current_thread_id()); });
  a.join();
  std::thread b([&] { ids.insert(plat_current_thread_id()); });
  b.join();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(Threads, AnAbandonedThreadStillSignalsWhenItEnds) {
  gate g;
  plat_unique_handle thread(plat_thread_start(wait_for_gate, &g, nullptr));
  EXPECT_EQ(plat_wait_one(thread.get(), 20), PLAT_WAIT_TIMEOUT);
  EXPECT_TRUE(plat_thread_abandon(thread.get()));
  plat_event_set(g.go.get());
  EXPECT_EQ(plat_wait_one(thread.get(), 5000), PLAT_WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(plat_thread_exit_code(thread.get(), &code));
  EXPECT_EQ(code, 17u);
  // The detached thread may still be leaving; give it the moment before the gate goes away.
  plat_sleep(20);
}

TEST(Threads, InvalidHandles) {
  uint32_t code;
  EXPECT_FALSE(plat_thread_exit_code(nullptr, &code));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
  EXPECT_FALSE(plat_thread_abandon(nullptr));
  EXPECT_EQ(plat_thread_start(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  plat_unique_handle event(plat_event_create(true, false));
  EXPECT_FALSE(plat_thread_exit_code(event.get(), &code)) << "an event is not a thread";
}

}  // namespace
