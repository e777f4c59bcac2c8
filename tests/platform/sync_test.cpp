/*
 * Tests the in-process synchronisation objects: auto-reset and manual-reset events, waits on one
 * or many handles, closing and duplicating handles, recursive mutexes and a critical section.
 * Helper threads wait while the main thread sets or releases. Each wait has a time limit, so a
 * lost wake-up shows as a timeout instead of a hang.
 */
#include "platform/sync.h"
#include "platform/error_text.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(Events, AutoResetReleasesOneOfTwoWaiters) {
  plat_unique_handle event(plat_event_create(false, false));
  ASSERT_TRUE(event);
  std::atomic<int> released{0}, timed_out{0};
  // Each waiter has 500 ms. The single set releases one waiter and is consumed, so the other
  // waiter times out.
  auto waiter = [&] {
    uint32_t r = plat_wait_one(event.get(), 500);
    if (r == PLAT_WAIT_OBJECT_0) released++;
    if (r == PLAT_WAIT_TIMEOUT) timed_out++;
  };
  std::thread a(waiter), b(waiter);
  plat_sleep(100);  // both are waiting by now; the outcome does not depend on it
  ASSERT_TRUE(plat_event_set(event.get()));
  a.join();
  b.join();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_TIMEOUT) << "the signal was consumed";
}

TEST(Events, ZeroTimeoutWaitConsumesAutoResetSignal) {
  plat_unique_handle event(plat_event_create(false, true));
  // The event is created set. The first zero-timeout wait takes the signal, so the second wait
  // finds it clear.
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_TIMEOUT);
}

TEST(Events, ManualResetStaysSetForEveryWaiterUntilReset) {
  plat_unique_handle event(plat_event_create(true, false));
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_TIMEOUT);
  ASSERT_TRUE(plat_event_set(event.get()));
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_OBJECT_0);
  // While the manual-reset event is set, even an unlimited wait returns at once.
  EXPECT_EQ(plat_wait_one(event.get(), PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
  ASSERT_TRUE(plat_event_reset(event.get()));
  EXPECT_EQ(plat_wait_one(event.get(), 20), PLAT_WAIT_TIMEOUT);
}

TEST(Events, SetFromAnotherThreadEndsAnUnlimitedWait) {
  plat_unique_handle event(plat_event_create(true, false));
  std::thread setter([&] {
    plat_sleep(30);
    plat_event_set(event.get());
  });
  EXPECT_EQ(plat_wait_one(event.get(), PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
  setter.join();
}

TEST(Waits, LowestSignalledIndexWins) {
  plat_unique_handle e[3] = {plat_unique_handle(plat_event_create(true, false)),
                             plat_unique_handle(plat_event_create(true, true)),
                             plat_unique_handle(plat_event_create(true, true))};
  plat_handle handles[3] = {e[0].get(), e[1].get(), e[2].get()};
  // e[1] and e[2] start set and e[0] does not, so index 1 is the lowest signalled. Setting e[0]
  // moves the answer to index 0.
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_OBJECT_0 + 1);
  plat_event_set(e[0].get());
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_OBJECT_0);
}

TEST(Waits, AutoResetInWaitAnyIsConsumedOnlyWhenItIsTheAnswer) {
  plat_unique_handle first(plat_event_create(true, true));
  plat_unique_handle second(plat_event_create(false, true));
  plat_handle handles[2] = {first.get(), second.get()};
  // Both events start set. Index 0 answers, so the auto-reset event at index 1 is not consumed.
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_one(second.get(), 0), PLAT_WAIT_OBJECT_0)
      << "the losing auto-reset event kept its signal";
}

TEST(Waits, TimeoutWithNothingSignalled) {
  plat_unique_handle event(plat_event_create(true, false));
  plat_handle handles[1] = {event.get()};
  EXPECT_EQ(plat_wait_any(handles, 30), PLAT_WAIT_TIMEOUT);
}

TEST(Waits, ClosedOrInvalidHandleFails) {
  plat_handle event = plat_event_create(true, true);
  ASSERT_TRUE(plat_close_handle(event));
  // A closed handle fails with invalid-handle, and so does closing it a second time. A null handle
  // and an unknown value fail too.
  EXPECT_EQ(plat_wait_one(event, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
  EXPECT_FALSE(plat_close_handle(event));
  EXPECT_EQ(plat_wait_one(nullptr, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_wait_one(reinterpret_cast<plat_handle>(0x1235), 0), PLAT_WAIT_FAILED);

  // A new object that takes the closed handle's slot is not reached through the old handle.
  plat_unique_handle other(plat_event_create(true, true));
  EXPECT_EQ(plat_wait_one(event, 0), PLAT_WAIT_FAILED);
  EXPECT_FALSE(plat_event_set(event));
}

TEST(Waits, TooManyHandlesFail) {
  std::vector<plat_unique_handle> events;
  std::vector<plat_handle> handles;
  // The loop runs PLAT_MAXIMUM_WAIT_OBJECTS + 1 times, one handle too many. After one is dropped
  // the wait is accepted and times out, since nothing is set.
  for (uint32_t i = 0; i <= PLAT_MAXIMUM_WAIT_OBJECTS; i++) {
    events.emplace_back(plat_event_create(true, false));
    handles.push_back(events.back().get());
  }
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  handles.pop_back();
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_TIMEOUT);
}

// A change wakes only the threads waiting for the object that changed: the others go on waiting
// and never take it for their own.
TEST(Waits, AChangeToAnotherObjectLeavesAWaitAlone) {
  plat_unique_handle mine(plat_event_create(false, false));
  plat_unique_handle other(plat_event_create(false, false));
  std::atomic<uint32_t> result{0};
  std::thread waiter([&] { result = plat_wait_one(mine.get(), 300); });
  // While the waiter has 300 ms on its own event, the main thread sets and consumes the other
  // event 50 times, sleeping 2 ms between rounds.
  for (int i = 0; i < 50; i++) {
    plat_event_set(other.get());
    plat_wait_one(other.get(), 0);
    plat_sleep(2);
  }
  waiter.join();
  EXPECT_EQ(result, PLAT_WAIT_TIMEOUT);
}

TEST(Events, EachAutoResetSignalReleasesExactlyOneOfManyWaiters) {
  plat_unique_handle event(plat_event_create(false, false));
  constexpr int k_waiters = 8;
  std::atomic<int> released{0}, timed_out{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < k_waiters; i++)
    waiters.emplace_back([&] {
      uint32_t r = plat_wait_one(event.get(), 20000);
      if (r == PLAT_WAIT_OBJECT_0) released++;
      if (r == PLAT_WAIT_TIMEOUT) timed_out++;
    });
  // Signals are sent one at a time. After each one the main thread waits up to 10 s for one more
  // release, then 5 ms longer, so a second release caused by the same set would be counted.
  for (int i = 1; i <= k_waiters; i++) {
    ASSERT_TRUE(plat_event_set(event.get()));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released < i && std::chrono::steady_clock::now() < until) plat_sleep(1);
    plat_sleep(5);
    EXPECT_EQ(released, i) << "one set, one waiter";
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, k_waiters);
  EXPECT_EQ(timed_out, 0);
}

// Many threads, each handing a signal back and forth with the main thread on events of its own:
// no wake-up is lost and none reaches the wrong thread.
TEST(Waits, ManyThreadsPingPongOnTheirOwnEventsWithoutLosingAWakeUp) {
  constexpr int k_threads = 12;
  constexpr int k_rounds = 300;
  struct pair {
    plat_unique_handle ping{plat_event_create(false, false)};
    plat_unique_handle pong{plat_event_create(false, false)};
  };
  // Each pair's two auto-reset events come from member initialisers. The vector is never resized
  // after this, so the references the threads capture stay valid.
  std::vector<pair> pairs(k_threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& p : pairs)
    threads.emplace_back([&] {
      for (int r = 0; r < k_rounds; r++) {
        if (plat_wait_one(p.ping.get(), 20000) != PLAT_WAIT_OBJECT_0) failures++;
        plat_event_set(p.pong.get());
      }
    });
  std::vector<plat_handle> pongs;
  for (auto& p : pairs) pongs.push_back(p.pong.get());
  for (int r = 0; r < k_rounds; r++) {
    // Each round sets every ping, then takes exactly k_threads answers from the pongs. An answer
    // outside the pong range counts as a failure, as does a failed ping wait.
    for (auto& p : pairs) plat_event_set(p.ping.get());
    for (int answered = 0; answered < k_threads; answered++) {
      uint32_t w = plat_wait_any(pongs, 20000);
      if (w >= PLAT_WAIT_OBJECT_0 + k_threads) failures++;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// The wait belongs to the object, not the handle: closing the handle another thread waits on
// leaves its wait to a set through a duplicate.
TEST(Waits, AWaitOutlivesTheHandleItWasGiven) {
  plat_handle event = plat_event_create(true, false);
  plat_handle copy = nullptr;
  ASSERT_TRUE(plat_duplicate_handle(event, &copy));
  std::atomic<uint32_t> result{PLAT_WAIT_FAILED};
  std::atomic<bool> waiting{false};
  // waiting is set just before the wait begins. The extra 20 ms makes it likely the thread is
  // inside the wait when the handle closes.
  std::thread waiter([&] {
    waiting = true;
    result = plat_wait_one(event, 10000);
  });
  while (!waiting) plat_sleep(1);
  plat_sleep(20);
  ASSERT_TRUE(plat_close_handle(event));
  ASSERT_TRUE(plat_event_set(copy));
  waiter.join();
  EXPECT_EQ(result, PLAT_WAIT_OBJECT_0);
  plat_close_handle(copy);
}

TEST(Handles, DuplicateKeepsTheObjectAfterTheOriginalCloses) {
  plat_handle event = plat_event_create(true, false);
  plat_handle copy = nullptr;
  ASSERT_TRUE(plat_duplicate_handle(event, &copy));
  // The duplicate is a different handle value, yet it reaches the same event, which stays set
  // after the original is closed.
  EXPECT_NE(copy, event);
  ASSERT_TRUE(plat_event_set(event));
  ASSERT_TRUE(plat_close_handle(event));
  EXPECT_EQ(plat_wait_one(copy, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(plat_close_handle(copy));
}

TEST(Mutexes, RecursiveForTheOwnerAndTimedForOthers) {
  plat_unique_handle mutex(plat_mutex_create(false));
  // The owner acquires twice without blocking. The mutex stays owned until it has been released as
  // many times.
  ASSERT_EQ(plat_wait_one(mutex.get(), 0), PLAT_WAIT_OBJECT_0);
  ASSERT_EQ(plat_wait_one(mutex.get(), 0), PLAT_WAIT_OBJECT_0);

  uint32_t other_result = 0;
  std::thread other([&] { other_result = plat_wait_one(mutex.get(), 50); });
  other.join();
  EXPECT_EQ(other_result, PLAT_WAIT_TIMEOUT);

  ASSERT_TRUE(plat_mutex_release(mutex.get()));
  std::thread still_held([&] { other_result = plat_wait_one(mutex.get(), 20); });
  still_held.join();
  EXPECT_EQ(other_result, PLAT_WAIT_TIMEOUT) << "one release of two acquisitions keeps it owned";

  ASSERT_TRUE(plat_mutex_release(mutex.get()));
  // After the second release another thread can take the mutex; it releases it before it ends.
  std::thread taker([&] {
    other_result = plat_wait_one(mutex.get(), 1000);
    plat_mutex_release(mutex.get());
  });
  taker.join();
  EXPECT_EQ(other_result, PLAT_WAIT_OBJECT_0);
}

TEST(Mutexes, ReleaseByANonOwnerFails) {
  // The mutex is created owned by the main thread, so a release from another thread fails with
  // PLAT_ERR_NOT_OWNER. The owner's single release succeeds and a further release fails.
  plat_unique_handle mutex(plat_mutex_create(true));
  bool released = true;
  uint32_t error = 0;
  std::thread other([&] {
    released = plat_mutex_release(mutex.get());
    error = plat_last_error();
  });
  other.join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, PLAT_ERR_NOT_OWNER);
  EXPECT_TRUE(plat_mutex_release(mutex.get()));
  EXPECT_FALSE(plat_mutex_release(mutex.get()));
}

TEST(Mutexes, WaiterGetsTheMutexWhenTheOwnerReleasesIt) {
  plat_unique_handle mutex(plat_mutex_create(true));
  uint32_t result = 0;
  std::thread waiter([&] {
    result = plat_wait_one(mutex.get(), 5000);
    if (result == PLAT_WAIT_OBJECT_0) plat_mutex_release(mutex.get());
  });
  plat_sleep(30);
  ASSERT_TRUE(plat_mutex_release(mutex.get()));
  waiter.join();
  EXPECT_EQ(result, PLAT_WAIT_OBJECT_0);
}

TEST(CriticalSections, RecursiveAndExclusive) {
  plat_critical_section section;
  // std::lock_guard locks the section twice on this thread. While it is held, try_lock from
  // another thread fails.
  std::lock_guard outer(section);
  std::lock_guard inner(section);
  bool other_got_it = true;
  std::thread other([&] {
    other_got_it = section.try_lock();
    if (other_got_it) section.unlock();
  });
  other.join();
  EXPECT_FALSE(other_got_it);
}

}  // namespace
