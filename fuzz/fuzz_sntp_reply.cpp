// The SNTP client's reply check on any datagram. Input: one byte of flags,
// the monotonic send time (8 bytes, taken below 2^60), the time to the answer
// (4 bytes), the query's transmit timestamp (8 bytes), then the datagram.
// With flag 1 the query's timestamp is the one the datagram echoes, so that
// most inputs reach the decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "gstserver/sntp_client.h"

namespace {

constexpr size_t kHeader = 1 + 8 + 4 + 8;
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
  const int64_t sentNs = static_cast<int64_t>(ReadBigEndian(data + 1, 8) >> 4);
  const int64_t receivedNs = sentNs + static_cast<int64_t>(ReadBigEndian(data + 9, 4));
  const uint8_t* reply = data + kHeader;
  const size_t replySize = size - kHeader;
  uint64_t transmit = ReadBigEndian(data + 13, 8);
  if ((flags & 1) && replySize >= kOriginAt + 8) transmit = ReadBigEndian(reply + kOriginAt, 8);

  SntpSample sample;
  sample.offsetNs = 7;
  sample.delayNs = 7;
  std::string error;
  switch (ReadSntpReply(reply, replySize, transmit, sentNs, receivedNs, &sample, &error)) {
    case SntpReply::kStray:
      FUZZ_CHECK(error.empty() && sample.offsetNs == 7 && sample.delayNs == 7);
      break;
    case SntpReply::kRefused:
      FUZZ_CHECK(replySize >= 48 && !error.empty() && sample.offsetNs == 7);
      break;
    case SntpReply::kAnswer:
      FUZZ_CHECK(replySize >= 48 && error.empty());
      break;
  }
  return 0;
}
