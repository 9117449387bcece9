// Instants into local calendar time, and the local zone at an instant. On
// Linux both follow the process's time zone (TZ). On Windows they follow the
// system's zone (under Wine: TZ when the process started), and
// FileTimeToLocal applies the daylight-saving bias in force now to every
// instant, as FileTimeToLocalFileTime does.
#pragma once

#include <cstdint>
#include <string>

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

// The local zone at one instant.
struct LocalZone {
  // As the system names the zone's time then: on Linux the C library's
  // abbreviation ("CET", "CEST"), on Windows the standard or daylight name.
  std::string name;
  int32_t utcOffsetMin = 0;  // local time less UTC, whole minutes
};

// The zone at an instant of the system clock (100 ns units since 1970-01-01
// UTC), daylight saving as it applies then. {"", 0} for an instant the
// system cannot convert. Costs a zone look-up (microseconds); allocates.
LocalZone LocalZoneAt(int64_t system100ns);

// The zone's name as a run's journal gives it: on Linux the TZ variable
// when set, else the zone /etc/localtime links to, else the abbreviation in
// force at `system100ns`; on Windows the system zone's standard name.
std::string TimeZoneName(int64_t system100ns);
