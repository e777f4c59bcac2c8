// Calendar time, file times and the monotonic counters.
#pragma once

#include <cstdint>
#include <ctime>

// Calendar time broken down as the system reports it (month 1-12, day of week 0 = Sunday).
struct plat_calendar_time {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

void plat_local_time(plat_calendar_time* out);
void plat_utc_time(plat_calendar_time* out);

// File times count 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t plat_file_time_now();
uint64_t plat_file_time_from_unix(int64_t seconds, uint32_t nanoseconds);
int64_t plat_file_time_to_unix(uint64_t file_time);
// Breaks a file time down as UTC or as local time; false when it lies outside what the calendar
// functions can represent.
bool plat_file_time_to_calendar(uint64_t file_time, bool local, plat_calendar_time* out);

// The monotonic high-resolution counter and its frequency in counts per second.
int64_t plat_performance_counter();
int64_t plat_performance_frequency();

// Milliseconds of the monotonic clock; the 32-bit form wraps after 49.7 days as the system's does.
uint64_t plat_tick_count64();
uint32_t plat_tick_count();
