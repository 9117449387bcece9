#include "logger/time_text.h"

#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace {

std::string TimeText(const LocalTime& t, int milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, kTimeTextFormat, t.hour, t.minute, t.second, milliseconds);
  return text;
}

}  // namespace

std::string FormatWallTime(int64_t system100ns) {
  const int64_t seconds = system100ns / 10000000;
  const int64_t remainder = system100ns - seconds * 10000000;
  LocalTime t;
  if (!UnixSecondsToLocal(seconds, &t)) return kNoTimeText;
  // 0.499 rather than 0.5: an exact half goes down.
  int milliseconds = static_cast<int>(static_cast<double>(remainder) / 10000000.0 * 1000.0 + 0.499);
  if (milliseconds > 999) milliseconds = 999;
  return TimeText(t, milliseconds);
}

std::string FormatFileTime(FileTime fileTime) {
  LocalTime t;
  if (!FileTimeToLocal(fileTime, &t)) return kNoTimeText;
  return TimeText(t, t.millisecond);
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
