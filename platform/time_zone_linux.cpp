#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "platform/time_zone.h"

TimeZone TimeZoneAt(int64_t unixSeconds) {
  TimeZone zone;
  tzset();
  const time_t seconds = static_cast<time_t>(unixSeconds);
  tm local = {};
  if (localtime_r(&seconds, &local) != nullptr) {
    zone.utcOffsetMin = static_cast<int32_t>(local.tm_gmtoff / 60);
    if (local.tm_zone != nullptr) zone.name = local.tm_zone;
  }
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    zone.name = tz;
    return zone;
  }
  char target[PATH_MAX];
  const ssize_t size = readlink("/etc/localtime", target, sizeof target - 1);
  if (size > 0) {
    const std::string path(target, static_cast<size_t>(size));
    const std::string marker = "zoneinfo/";
    const size_t at = path.find(marker);
    if (at != std::string::npos) zone.name = path.substr(at + marker.size());
  }
  return zone;
}
