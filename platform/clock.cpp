/*
 * Reads the realtime and monotonic clocks and converts between Unix time and file times, which
 * count 100-nanosecond ticks from 1601. Every calendar result passes through fill_calendar, which
 * shifts struct tm's year and month bases.
 */
#include "platform/clock.h"

#include <time.h>

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t k_epoch_difference = 11644473600LL;
// One second is 10^7 ticks of 100 nanoseconds.
constexpr int64_t k_ticks_per_second = 10000000LL;

void fill_calendar(const struct tm& tm, uint32_t milliseconds, plat_calendar_time* out) {
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(tm.tm_wday);
  out->day = static_cast<uint16_t>(tm.tm_mday);
  out->hour = static_cast<uint16_t>(tm.tm_hour);
  out->minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second (tm_sec 60) is reported as second 59.
  out->second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->milliseconds = static_cast<uint16_t>(milliseconds);
}

void calendar_now(bool local, plat_calendar_time* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  if (local)
    localtime_r(&ts.tv_sec, &tm);
  else
    gmtime_r(&ts.tv_sec, &tm);
  fill_calendar(tm, static_cast<uint32_t>(ts.tv_nsec / 1000000), out);
}

}  // namespace

void plat_local_time(plat_calendar_time* out) { calendar_now(true, out); }

void plat_utc_time(plat_calendar_time* out) { calendar_now(false, out); }

uint64_t plat_file_time_from_unix(int64_t seconds, uint32_t nanoseconds) {
  // Example: Unix second 0 gives 11644473600 × 10^7 = 116444736000000000 ticks; nanoseconds below
  // 100 are dropped.
  return static_cast<uint64_t>((seconds + k_epoch_difference) * k_ticks_per_second) +
         nanoseconds / 100;
}

int64_t plat_file_time_to_unix(uint64_t file_time) {
  // Sub-second ticks are truncated away; file times before 1970 give negative seconds.
  return static_cast<int64_t>(file_time / k_ticks_per_second) - k_epoch_difference;
}

uint64_t plat_file_time_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return plat_file_time_from_unix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

bool plat_file_time_to_calendar(uint64_t file_time, bool local, plat_calendar_time* out) {
  time_t seconds = static_cast<time_t>(plat_file_time_to_unix(file_time));
  struct tm tm;
  if ((local ? localtime_r(&seconds, &tm) : gmtime_r(&seconds, &tm)) == nullptr) return false;
  // The ticks left over within the second, divided by 10000, are milliseconds: 5000000 ticks give
  // 500.
  fill_calendar(tm, static_cast<uint32_t>((file_time % k_ticks_per_second) / 10000), out);
  return true;
}

int64_t plat_performance_counter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t plat_performance_frequency() { return 1000000000LL; }

uint64_t plat_tick_count64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times 1000 plus the nanoseconds truncated to milliseconds.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Truncating to 32 bits is what makes this count wrap around.
uint32_t plat_tick_count() { return static_cast<uint32_t>(plat_tick_count64()); }
