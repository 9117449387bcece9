// The name of the zone the local times of the files are in, as a run's
// journal gives it; the offset at an instant is LocalZoneAt's
// (platform/local_time.h).
#pragma once

#include <cstdint>
#include <string>

// On Linux the TZ variable when set, else the zone /etc/localtime links to,
// else the abbreviation in force at `system100ns` (100 ns units since 1970);
// on Windows the system zone's standard name (UTF-8).
std::string TimeZoneName(int64_t system100ns);
