/*
 * Converts instants through localtime_r and names the zone in force. FileTimeToLocal and
 * LocalZoneAt split 100 ns units into whole seconds with FloorSeconds, hand those to LocalTm and
 * read the resulting tm; TimeZoneName falls back on LocalZoneAt when neither TZ nor the link gives
 * a name.
 */
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "platform/local_time.h"

namespace {

// Floor division: instants before 1970 have a negative second count but a
// part of a second that still counts forward within its second.
int64_t FloorSeconds(int64_t units100ns, int64_t* rest100ns) {
  int64_t seconds = units100ns / 10000000;
  int64_t rest = units100ns % 10000000;
  // Division truncates toward zero: -1 gives 0 seconds, rest -1, which becomes second -1, rest
  // 9999999.
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  *rest100ns = rest;
  return seconds;
}

bool LocalTm(int64_t seconds, struct tm* tm) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, tm) != nullptr;
}

}  // namespace

bool FileTimeToLocal(FileTime fileTime, LocalTime* out) {
  if (fileTime.ticks < 0) return false;
  int64_t rest = 0;
  const int64_t seconds = FloorSeconds(fileTime.ticks - kFileTimeUnixEpoch, &rest);
  struct tm tm;
  // Ticks of 0 in a zone west of UTC fall on 31 December 1600, which is rejected.
  if (!LocalTm(seconds, &tm) || tm.tm_year + 1900 < 1601) return false;
  *out = LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(rest / 10000)};
  return true;
}

LocalZone LocalZoneAt(int64_t system100ns) {
  int64_t rest = 0;
  struct tm tm;
  if (!LocalTm(FloorSeconds(system100ns, &rest), &tm)) return {};
  return LocalZone{tm.tm_zone != nullptr ? tm.tm_zone : "",
                   static_cast<int32_t>(tm.tm_gmtoff / 60)};
}

std::string TimeZoneName(int64_t system100ns) {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz;
  char target[PATH_MAX];
  const ssize_t size = readlink("/etc/localtime", target, sizeof target - 1);
  if (size > 0) {
    // readlink adds no terminator, so the length bounds the text:
    // "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    const std::string path(target, static_cast<size_t>(size));
    const std::string marker = "zoneinfo/";
    const size_t at = path.find(marker);
    if (at != std::string::npos) return path.substr(at + marker.size());
  }
  return LocalZoneAt(system100ns).name;
}
