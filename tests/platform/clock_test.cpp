/*
 * Checks the clock layer: converting between Unix seconds and file times, splitting a file time
 * into calendar fields in UTC or local time, and reading the running clock and counters.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Clock, FileTimesCountFrom1601) {
  // Unix time zero gives this file-time count and the reverse conversion gives zero back, so both
  // directions use the same epoch offset.
  EXPECT_EQ(plat_file_time_from_unix(0, 0), 116444736000000000ULL);
  EXPECT_EQ(plat_file_time_to_unix(116444736000000000ULL), 0);
  plat_calendar_time t{};
  // 2026-12-14 13:05:09.250 UTC, a Monday.
  uint64_t ft = plat_file_time_from_unix(1797253509, 250000000);
  ASSERT_TRUE(plat_file_time_to_calendar(ft, false, &t));
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.day_of_week, 1);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.second, 9);
  EXPECT_EQ(t.milliseconds, 250);
}

TEST(Clock, LocalTimeFollowsTheTimeZone) {
  // POSIX TZ strings give the offset with the opposite sign, so UTC-2 is two hours ahead. Taking
  // the difference modulo 24 keeps it at 2 even when local time has already reached the next day.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  uint64_t ft = plat_file_time_from_unix(1797253509, 0);
  plat_calendar_time utc{}, local{};
  ASSERT_TRUE(plat_file_time_to_calendar(ft, false, &utc));
  ASSERT_TRUE(plat_file_time_to_calendar(ft, true, &local));
  EXPECT_EQ((local.hour + 24 - utc.hour) % 24, 2);
  unsetenv("TZ");
  tzset();
}

TEST(Clock, NowIsPlausibleAndCountersMoveForward) {
  plat_calendar_time now{};
  plat_utc_time(&now);
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  int64_t a = plat_performance_counter();
  int64_t b = plat_performance_counter();
  EXPECT_LE(a, b);
  // The counter runs at a fixed one billion ticks per second.
  EXPECT_EQ(plat_performance_frequency(), 1000000000);
  EXPECT_LE(plat_tick_count64() - plat_tick_count64(), 0u);
  EXPECT_GT(plat_file_time_now(), plat_file_time_from_unix(1700000000, 0));
}

}  // namespace
