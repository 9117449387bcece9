// The zone the local times of the files are in, as a run's journal names it.
#pragma once

#include <cstdint>
#include <string>

struct TimeZone {
  // On Linux the TZ variable when set, else the zone /etc/localtime links
  // to, else the abbreviation in force; on Windows the system zone's
  // standard name (UTF-8).
  std::string name;
  // Local time less UTC at the instant asked for, minutes: on Linux the
  // process's zone (TZ), on Windows the system zone with the bias in force
  // now, as FILETIME conversions apply it.
  int32_t utcOffsetMin = 0;
};

// The zone at `unixSeconds` (seconds since 1970-01-01 UTC).
TimeZone TimeZoneAt(int64_t unixSeconds);
