/*
 * Turns counts of 100 ns units into text. The two local-time functions shift the value by the
 * offset and split it into seconds and milliseconds, leaving the wrap to a time of day to
 * TimeText; the UTC one goes through chrono's calendar types. No state is kept between calls.
 */
#include "logger/time_text.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMinute = 60 * kUnitsPerSecond;
constexpr int64_t kSecondsPerDay = 86400;

// Both epochs (1970 and 1601) fall on a midnight, so the time of day is the
// seconds since either modulo a day.
std::string TimeText(int64_t localSeconds, int milliseconds) {
  int64_t ofDay = localSeconds % kSecondsPerDay;
  // The remainder takes the dividend's sign: -1 becomes 86399, shown as 23:59:59.
  if (ofDay < 0) ofDay += kSecondsPerDay;
  const int seconds = static_cast<int>(ofDay);
  char text[64];
  std::snprintf(text, sizeof text, kTimeTextFormat, seconds / 3600, seconds / 60 % 60, seconds % 60,
                milliseconds);
  return text;
}

}  // namespace

std::string FormatWallTime(int64_t system100ns, int32_t utcOffsetMin) {
  int64_t seconds = system100ns / kUnitsPerSecond;
  int64_t remainder = system100ns - seconds * kUnitsPerSecond;
  // Division truncates towards zero, so -1 gives second 0 and remainder -1; this makes them second
  // -1 and remainder 9999999.
  if (remainder < 0) {
    remainder += kUnitsPerSecond;
    seconds -= 1;
  }
  // 0.499 rather than 0.5: an exact half goes down.
  int milliseconds = static_cast<int>(static_cast<double>(remainder) / 10000000.0 * 1000.0 + 0.499);
  // A remainder of 9999999 comes to 1000 here, which would widen the text; the second is not
  // carried.
  if (milliseconds > 999) milliseconds = 999;
  return TimeText(seconds + int64_t{utcOffsetMin} * 60, milliseconds);
}

std::string FormatFileTime(FileTime fileTime, int32_t utcOffsetMin) {
  const int64_t offset = int64_t{utcOffsetMin} * kUnitsPerMinute;
  // The upper limit is tested before the sum is formed, because signed overflow is undefined; a
  // negative offset cannot overflow once ticks is known to be non-negative.
  if (fileTime.ticks < 0 ||
      (offset > 0 && fileTime.ticks > std::numeric_limits<int64_t>::max() - offset) ||
      fileTime.ticks + offset < 0) {
    return kNoTimeText;
  }
  const int64_t local = fileTime.ticks + offset;
  return TimeText(local / kUnitsPerSecond, static_cast<int>(local % kUnitsPerSecond / 10000));
}

std::string FormatUtcIso8601(int64_t system100ns) {
  using namespace std::chrono;
  // Floored, so that an instant before 1970 still counts its milliseconds up.
  const sys_time<milliseconds> instant{
      floor<milliseconds>(duration<int64_t, std::ratio<1, 10000000>>(system100ns))};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}
