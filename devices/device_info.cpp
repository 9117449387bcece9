/*
 * Compares and converts the fixed-size UTF-16 names of a device record, and cleans UTF-8 names for
 * output. Both conversions walk character by character and step over one undecodable unit or byte
 * at a time, so they always advance.
 */
#include "devices/device_info.h"

#include "platform/utf16.h"

bool TypeNameIs(const DeviceInfo& info, std::string_view type) {
  if (type.size() >= kTypeNameUnits) return false;  // no room for its terminator
  for (size_t i = 0; i < type.size(); ++i) {
    if (info.typeName[i] != static_cast<unsigned char>(type[i])) return false;
  }
  return info.typeName[type.size()] == 0;
}

std::string NarrowDisplayName(const DeviceInfo& info) {
  std::string name;
  size_t characters = 0;
  // An unterminated field of 128 one-unit characters yields 127, since the character limit stops
  // the loop first.
  for (size_t i = 0;
       i < kDisplayNameUnits && info.displayName[i] != 0 && characters < kMaxDeviceName;
       ++characters) {
    char32_t code = 0;
    const size_t units = DecodeUtf16(info.displayName + i, kDisplayNameUnits - i, &code);
    AppendUtf8(units == 0 ? U'_' : code, &name);
    i += units == 0 ? 1 : units;
  }
  return name;
}

bool IsControlCharacter(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

std::string ReplaceInName(const std::string& name, bool (*replaced)(char32_t code),
                          size_t maxBytes) {
  std::string safe;
  for (size_t i = 0; i < name.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(name, i, &code);
    const bool replace = length == 0 || replaced(code);
    // Checked before appending, with a replacement counted as one byte: at maxBytes 4, "abc" plus
    // a two-byte character stops at "abc".
    if (safe.size() + (replace ? 1 : length) > maxBytes) break;
    if (replace) {
      safe.push_back('_');
    } else {
      safe.append(name, i, length);
    }
    i += length == 0 ? 1 : length;
  }
  return safe;
}
