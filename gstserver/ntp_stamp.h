// NTP's 64-bit timestamps (RFC 5905: seconds since 1900-01-01 UTC, and a
// fraction of 2^-32 s), as SNTP answers, RTCP sender reports and the ntp-64
// RTP header extension carry them.
#pragma once

#include <cstdint>

// ns since 1970 of a timestamp; seconds below 2^31 belong to the era that
// begins in 2036. Truncates to the ns below.
int64_t NtpStampToUnixNs(uint64_t stamp);

// The timestamp of ns since 1970 (at or after 1970), truncated.
uint64_t UnixNsToNtpStamp(int64_t ns);
