// The SNTP client's reply check on any datagram. Input: one byte of flags,
// the query's transmit timestamp (8 bytes), then the datagram. With flag 1
// the query's timestamp is the one the datagram echoes, so that most inputs
// reach the checks behind the origin's.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "gstserver/sntp_client.h"

namespace {

constexpr size_t kHeader = 1 + 8;
constexpr size_t kOriginAt = 24;  // where a reply echoes the query's timestamp

uint64_t ReadBigEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return -1;
  const uint8_t flags = data[0];
  const uint8_t* packet = data + kHeader;
  const size_t packetSize = size - kHeader;
  uint64_t origin = ReadBigEndian(data + 1, 8);
  if ((flags & 1) && packetSize >= kOriginAt + 8) origin = ReadBigEndian(packet + kOriginAt, 8);

  SntpReply reply;
  const bool time = DecodeSntpReply(packet, packetSize, origin, &reply);
  FUZZ_CHECK(time == (reply.verdict == SntpVerdict::kTime));
  switch (reply.verdict) {
    case SntpVerdict::kStray:
      FUZZ_CHECK(reply.why.empty());
      break;
    case SntpVerdict::kRejected:
    case SntpVerdict::kDeny:
    case SntpVerdict::kRate:
      FUZZ_CHECK(packetSize >= kSntpPacketSize && !reply.why.empty());
      break;
    case SntpVerdict::kTime:
      FUZZ_CHECK(packetSize >= kSntpPacketSize && reply.why.empty());
      break;
  }
  return 0;
}
