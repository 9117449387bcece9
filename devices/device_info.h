// Reading the two names of a DeviceInfo. Neither reader goes past the end of
// its field, whether or not the server terminated it.
#pragma once

#include <string>
#include <string_view>

#include "devices/device_server.h"

// True when typeName is exactly `type` (ASCII): whole string, case-sensitive,
// terminator included, so "QVNTPX" and "qvntp" do not match "QVNTP".
bool TypeNameIs(const DeviceInfo& info, std::string_view type);

// The 8-bit device name: the low byte of each displayName unit, ending at the
// first zero byte (so U+0100 ends it), at most 127 bytes.
std::string NarrowDisplayName(const DeviceInfo& info);

constexpr size_t kMaxDeviceName = 127;
