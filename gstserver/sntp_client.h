// SNTP client mode (RFC 4330): the offset of an NTP server's clock from
// the monotonic clock. The plugin's only network code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

struct SntpSample {
  // NTP time (ns since 1970-01-01 UTC) minus the monotonic clock (ns), at
  // the middle of the exchange.
  int64_t offsetNs = 0;
  int64_t delayNs = 0;  // round trip less the server's hold time
};

// What a datagram that came back on the query's socket is.
enum class SntpReply {
  kStray,    // no answer to this query (too short, not from a server, another origin)
  kRefused,  // the server's answer, giving no time (kiss-o'-death, not synchronised)
  kAnswer,   // the server's time
};

// Checks and decodes the `size` bytes of `reply` against the query whose
// transmit timestamp (NTP format) was `transmit`, sent at sentNs and
// answered at receivedNs on the monotonic clock (sentNs <= receivedNs, both
// below 2^61). kAnswer fills *sample, kRefused *error. Reads nothing else.
SntpReply ReadSntpReply(const uint8_t* reply, size_t size, uint64_t transmit, int64_t sentNs,
                        int64_t receivedNs, SntpSample* sample, std::string* error);

// Asks host:port `queries` times in a row (48-byte packets, one at a time,
// each given timeoutMs for its answer) and keeps the answer with the least
// delay. Blocks at most about queries x timeoutMs plus name resolution.
// False with *error ("Connection refused", "no answer within 200 ms", ...)
// when no query was answered.
bool SntpQuery(const std::string& host, uint16_t port, int queries, int timeoutMs,
               const Clock& clock, SntpSample* best, std::string* error);
