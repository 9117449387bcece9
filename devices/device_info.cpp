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
  for (size_t i = 0; i < kDisplayNameUnits && i < kMaxDeviceName; ++i) {
    const unsigned byte = info.displayName[i] & 0xFF;
    if (byte == 0) break;
    if (byte < 0x80) {
      name.push_back(static_cast<char>(byte));
    } else {
      name.push_back(static_cast<char>(0xC0 | byte >> 6));
      name.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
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
