/*
 * Asks the system for its zone and converts the wide standard name to UTF-8.
 */
#include <windows.h>

#include <cwchar>

#include "platform/time_zone.h"
#include "platform/utf16.h"

namespace {

std::string Utf8Of(const wchar_t* wide) {
  const size_t count = std::wcslen(wide);
  const auto* units = reinterpret_cast<const char16_t*>(wide);
  std::string out;
  for (size_t i = 0; i < count;) {
    char32_t code = 0xFFFD;
    const size_t used = DecodeUtf16(units + i, count - i, &code);
    AppendUtf8(used == 0 ? U'\uFFFD' : code, &out);
    // A lone surrogate decodes to 0 units; it becomes U+FFFD and counts as one, so the loop
    // advances.
    i += used == 0 ? 1 : used;
  }
  return out;
}

}  // namespace

std::string TimeZoneName(int64_t) {
  TIME_ZONE_INFORMATION info = {};
  GetTimeZoneInformation(&info);
  return Utf8Of(info.StandardName);
}
