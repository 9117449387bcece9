/*
 * Converts between NTP's 32.32 fixed-point seconds and Unix nanoseconds in integer arithmetic,
 * whose fraction products stay below 2^62.
 */
#include "gstserver/ntp_stamp.h"

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800;  // 1900-01-01 to 1970-01-01

}  // namespace

int64_t NtpStampToUnixNs(uint64_t stamp) {
  int64_t seconds = static_cast<int64_t>(stamp >> 32);
  if (seconds < (int64_t{1} << 31)) seconds += int64_t{1} << 32;
  const int64_t fractionNs = static_cast<int64_t>(((stamp & 0xFFFFFFFFu) * 1'000'000'000) >> 32);
  return (seconds - kNtpToUnixSeconds) * 1'000'000'000 + fractionNs;
}

uint64_t UnixNsToNtpStamp(int64_t ns) {
  const uint64_t seconds = static_cast<uint64_t>(ns / 1'000'000'000 + kNtpToUnixSeconds);
  const uint64_t fraction = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  // The shift drops seconds above 32 bits, so times from 2036 on wrap to small values, which
  // NtpStampToUnixNs raises again.
  return (seconds << 32) | fraction;
}
