// Reading the two names of a DeviceInfo. Neither reader goes past the end of
// its field, whether or not the server terminated it.
#pragma once

#include <string>
#include <string_view>

#include "devices/device_server.h"

// True when typeName is exactly `type` (ASCII): whole string, case-sensitive,
// terminator included, so "QVNTPX" and "qvntp" do not match "QVNTP".
bool TypeNameIs(const DeviceInfo& info, std::string_view type);

// The 8-bit device name, UTF-8 (the 8-bit encoding, which holds every
// character): displayName read up to its terminator or its end, at most
// kMaxDeviceName characters (a surrogate pair is one character, never cut).
// A surrogate without its partner is no character and becomes one '_'.
std::string NarrowDisplayName(const DeviceInfo& info);

constexpr size_t kMaxDeviceName = 127;  // characters

// U+0000 to U+001F and U+007F to U+009F.
bool IsControlCharacter(char32_t code);

// A device name (UTF-8) made safe for where it goes: each character for
// which `replaced` holds, and each byte that begins no UTF-8 character,
// becomes one '_'; the result is cut to `maxBytes`, never inside a
// character.
std::string ReplaceInName(const std::string& name, bool (*replaced)(char32_t code),
                          size_t maxBytes = std::string::npos);
