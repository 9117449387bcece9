/*
 * Sums the charge of arriving datagrams over the measuring time, then scales it once to the
 * holding time.
 */
#include "gstserver/receive_buffer.h"

#include <algorithm>

bool ReceiveBufferSizer::Add(int64_t arrivalNs, int64_t bytes, int64_t* askedBytes) {
  if (done) return false;
  if (!started) {
    started = true;
    firstNs = arrivalNs;
  }
  charged += bytes + kBookkeepingBytes;
  const int64_t spanNs = arrivalNs - firstNs;
  if (spanNs < kMeasureNs) return false;
  done = true;
  // In 64 bits the product would overflow once charged passes about 4.6e9.
  const auto need = static_cast<int64_t>(static_cast<__int128>(charged) * kHoldNs / spanNs);
  *askedBytes = std::max(kFloorBytes, need);
  return true;
}
