#include "platform/local_time.h"

#include <ctime>

bool UnixSecondsToLocal(int64_t seconds, LocalTime* out) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->millisecond = 0;
  return true;
}

bool FileTimeToLocal(FileTime fileTime, LocalTime* out) {
  if (fileTime.ticks < 0) return false;
  // Floor division: instants before 1970 have a negative second count but a
  // millisecond part that still counts forward within its second.
  int64_t sinceUnix = fileTime.ticks - kFileTimeUnixEpoch;
  int64_t seconds = sinceUnix / 10000000;
  int64_t rest = sinceUnix % 10000000;
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  LocalTime t;
  if (!UnixSecondsToLocal(seconds, &t)) return false;
  if (t.year < 1601) return false;
  t.millisecond = static_cast<int>(rest / 10000);
  *out = t;
  return true;
}
