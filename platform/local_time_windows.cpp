/*
 * Turns Unix seconds and FILETIME ticks into local calendar fields, the first through the C
 * runtime and the second through Win32 calls. Both functions return false when a conversion fails,
 * and *out then keeps what it held.
 */
#include <windows.h>

#include <ctime>

#include "platform/local_time.h"

bool UnixSecondsToLocal(int64_t seconds, LocalTime* out) {
  const __time64_t t = seconds;
  struct tm tm;
  if (_localtime64_s(&tm, &t) != 0) return false;
  // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024 and
  // 1.
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->millisecond = 0;
  return true;
}

// The system's zone with the daylight-saving bias in force now, whatever the
// instant: that is what FileTimeToLocalFileTime does.
bool FileTimeToLocal(FileTime fileTime, LocalTime* out) {
  if (fileTime.ticks < 0) return false;
  const uint64_t ticks = static_cast<uint64_t>(fileTime.ticks);
  const FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME local;
  SYSTEMTIME t;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return false;
  *out = LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  return true;
}
