#include <windows.h>

#include "platform/local_time.h"
#include "platform/utf16.h"

namespace {

FILETIME ToFiletime(int64_t ticks) {
  const uint64_t u = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

int64_t Ticks(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::string Utf8(const WCHAR* wide) {
  const auto* units = reinterpret_cast<const char16_t*>(wide);
  size_t count = 0;
  while (units[count] != 0) ++count;
  std::string text;
  for (size_t i = 0; i < count;) {
    char32_t code = 0xFFFD;
    const size_t used = DecodeUtf16(units + i, count - i, &code);
    AppendUtf8(used == 0 ? char32_t{0xFFFD} : code, &text);
    i += used == 0 ? 1 : used;
  }
  return text;
}

}  // namespace

// The system's zone with the daylight-saving bias in force now, whatever the
// instant: that is what FileTimeToLocalFileTime does.
bool FileTimeToLocal(FileTime fileTime, LocalTime* out) {
  if (fileTime.ticks < 0) return false;
  const FILETIME utc = ToFiletime(fileTime.ticks);
  FILETIME local;
  SYSTEMTIME t;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return false;
  *out = LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  return true;
}

// The zone's own rules for the instant's year, unlike FileTimeToLocalFileTime.
LocalZone LocalZoneAt(int64_t system100ns) {
  TIME_ZONE_INFORMATION zone;
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return {};
  const FileTime at = FileTimeFromSystem(system100ns);
  if (at.ticks < 0) return {};
  const FILETIME utcTime = ToFiletime(at.ticks);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME utcBack;
  FILETIME localBack;
  // Both through SYSTEMTIME, whose milliseconds are whole: the difference is
  // the offset alone.
  if (!FileTimeToSystemTime(&utcTime, &utc) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !SystemTimeToFileTime(&utc, &utcBack) || !SystemTimeToFileTime(&local, &localBack)) {
    return {};
  }
  const int32_t offsetMin = static_cast<int32_t>((Ticks(localBack) - Ticks(utcBack)) / 600000000);
  // Bias is UTC less local time.
  const bool daylight = zone.DaylightDate.wMonth != 0 && zone.DaylightBias != 0 &&
                        offsetMin == -(zone.Bias + zone.DaylightBias);
  return LocalZone{Utf8(daylight ? zone.DaylightName : zone.StandardName), offsetMin};
}

std::string TimeZoneName(int64_t) {
  TIME_ZONE_INFORMATION info = {};
  GetTimeZoneInformation(&info);
  return Utf8(info.StandardName);
}
