#include "devices/device_info.h"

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
