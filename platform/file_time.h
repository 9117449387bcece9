// FILETIME: the device server's time, 100 ns units since 1601-01-01 UTC. A
// type of its own, so that it cannot be swapped silently with the system
// clock's 100 ns units since 1970.
#pragma once

#include <cstdint>

struct FileTime {
  int64_t ticks = 0;  // 100 ns units since 1601-01-01 UTC
};

// Offset of the FILETIME epoch (1601-01-01) before the Unix epoch, 100 ns.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

// The system clock's reading (100 ns units since 1970-01-01 UTC) as FILETIME.
constexpr FileTime FileTimeFromSystem(int64_t system100ns) {
  return FileTime{system100ns + kFileTimeUnixEpoch};
}
