/*
 * Both functions first convert to local time and give the placeholder text when that fails; one
 * formatter serves both, and they differ only in where the milliseconds come from.
 */
#include "logger/time_text.h"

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
  // A remainder of 9,996,000 gives 999.6 + 0.499, cut to 1000: four digits, and a carry the
  // seconds would miss.
  if (milliseconds > 999) milliseconds = 999;
  return TimeText(t, milliseconds);
}

std::string FormatFileTime(FileTime fileTime) {
  LocalTime t;
  if (!FileTimeToLocal(fileTime, &t)) return kNoTimeText;
  return TimeText(t, t.millisecond);
}
