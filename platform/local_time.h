// Instants into local calendar time. On Linux both follow the process's time
// zone (TZ). On Windows the runtime's localtime follows TZ too, but
// FileTimeToLocal follows the system's zone (under Wine: TZ when the process
// started) and applies the daylight-saving bias in force now to every instant.
#pragma once

#include <cstdint>

#include "platform/file_time.h"

// clang-format off
struct LocalTime {
  int year = 0;
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
// clang-format on

// FILETIME to local time, milliseconds truncated: the stand-in for
// FileTimeToLocalFileTime + FileTimeToSystemTime. False, with *out
// untouched, for a negative value or one localtime rejects.
bool FileTimeToLocal(FileTime fileTime, LocalTime* out);

// Whole seconds since 1970-01-01 UTC to local time (milliseconds 0): the
// runtime's localtime. False, with *out untouched, when it cannot convert.
bool UnixSecondsToLocal(int64_t seconds, LocalTime* out);
