// SNTP client mode (RFC 4330): the offset of an NTP server's clock from
// the monotonic clock. The plugin's only network code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

// NTP packets are 48 bytes without extensions.
inline constexpr size_t kSntpPacketSize = 48;

// What a packet received after a query is.
enum class SntpVerdict {
  kTime,      // an answer with a usable time
  kStray,     // not an answer to the query (too short, not server mode, another origin): ignored
  kRejected,  // an answer without a usable time (version, stratum, leap, zero timestamps)
  kDeny,      // kiss-o'-death DENY or RSTR: the server wants no more queries
  kRate,      // kiss-o'-death RATE: the server wants fewer queries
};

struct SntpReply {
  SntpVerdict verdict = SntpVerdict::kStray;
  std::string why;   // what was wrong, for every verdict but kTime and kStray
  std::string kiss;  // a kiss-o'-death's code ("DENY", "RATE", ...), for stratum 0
  // The server's receive and transmit times, ns since 1970-01-01 UTC (kTime only).
  int64_t receivedNs = 0;
  int64_t sentNs = 0;
};

// Checks `size` bytes received for the query whose transmit timestamp was
// `origin` (the 64-bit NTP form): mode 4, the origin echoed, version 3 or
// 4, stratum 1-15 (0 is a kiss-o'-death, whose code then decides), leap
// indicator not 3, receive and transmit timestamps not 0. True when the
// reply carries a usable time. Pure; any input is safe.
bool DecodeSntpReply(const uint8_t* packet, size_t size, uint64_t origin, SntpReply* reply);

struct SntpSample {
  // NTP time (ns since 1970-01-01 UTC) minus the monotonic clock (ns), at
  // the middle of the exchange.
  int64_t offsetNs = 0;
  int64_t delayNs = 0;  // round trip less the server's hold time
  int64_t atNs = 0;     // the monotonic clock at the middle of the exchange
};

struct SntpBurst {
  bool answered = false;
  SntpSample best;        // the answer with the least delay, when answered
  bool denied = false;    // a DENY or RSTR came: the burst stopped there
  bool slowDown = false;  // a RATE came: the burst stopped there
  std::string kiss;       // the code of the kiss-o'-death that stopped it
  std::string error;      // the first failure ("Connection refused", ...), when not answered
  // Replies that came without a usable time (a kiss-o'-death or a bad reply).
  int refused = 0;
  std::string refusedReason;  // the first one's kiss-o'-death code, else "bad_reply"
  std::string refusedWhy;     // and what was wrong with it
};

// Asks host:port `queries` times in a row (one at a time, each given
// timeoutMs for its answer) from a socket connected to the server, so that
// packets from any other address or port never reach it. Blocks at most
// about queries x timeoutMs plus name resolution.
SntpBurst SntpQuery(const std::string& host, uint16_t port, int queries, int timeoutMs,
                    const Clock& clock);
