// A 128-bit value clamped to the 64-bit range: figures computed wide, from
// any two 64-bit times or steps a server gives, written as 64-bit values.
#pragma once

#include <cstdint>

inline int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}
