// SNTP client mode (RFC 4330): the offset of an NTP server's clock from
// the monotonic clock. The plugin's only network code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

struct SntpSample {
  // NTP time (ns since 1970-01-01 UTC) minus the monotonic clock (ns), at
  // the middle of the exchange.
  int64_t offsetNs = 0;
  int64_t delayNs = 0;  // round trip less the server's hold time
};

// Asks host:port `queries` times in a row (48-byte packets, one at a time,
// each given timeoutMs for its answer) and keeps the answer with the least
// delay. Blocks at most about queries x timeoutMs plus name resolution.
// False with *error ("Connection refused", "no answer within 200 ms", ...)
// when no query was answered.
bool SntpQuery(const std::string& host, uint16_t port, int queries, int timeoutMs,
               const Clock& clock, SntpSample* best, std::string* error);
