// Instants into local calendar time. Local time follows the process's time
// zone (TZ).
#pragma once

#include <cstdint>

struct LocalTime {
  int year = 0;
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Offset of the FILETIME epoch (1601-01-01) before the Unix epoch, 100 ns.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

// FILETIME (100 ns since 1601-01-01 UTC) to local time, milliseconds
// truncated: the stand-in for FileTimeToLocalFileTime + FileTimeToSystemTime.
// False, with *out untouched, for a negative value or one localtime rejects.
bool FileTimeToLocal(int64_t fileTime, LocalTime* out);

// Whole seconds since 1970-01-01 UTC to local time (milliseconds 0): the
// runtime's localtime. False, with *out untouched, when it cannot convert.
bool UnixSecondsToLocal(int64_t seconds, LocalTime* out);
