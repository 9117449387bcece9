/*
 * Tries three sources in turn and returns at the first that yields a name.
 */
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/local_time.h"
#include "platform/time_zone.h"

std::string TimeZoneName(int64_t system100ns) {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz;
  char target[PATH_MAX];
  const ssize_t size = readlink("/etc/localtime", target, sizeof target - 1);
  if (size > 0) {
    // readlink writes no terminating zero, so its count sets the length.
    const std::string path(target, static_cast<size_t>(size));
    const std::string marker = "zoneinfo/";
    const size_t at = path.find(marker);
    // /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin.
    if (at != std::string::npos) return path.substr(at + marker.size());
  }
  return LocalZoneAt(system100ns).name;
}
