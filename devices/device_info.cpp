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
  for (size_t i = 0; i < kDisplayNameUnits && name.size() < kMaxDeviceName; ++i) {
    const char byte = static_cast<char>(info.displayName[i] & 0xFF);
    if (byte == 0) break;
    name.push_back(byte);
  }
  return name;
}
