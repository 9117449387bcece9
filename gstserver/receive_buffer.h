// How large a receive buffer a UDP stream needs so that a stall of the
// server costs it nothing: what the stream sends in kHoldNs, measured over
// its first kMeasureNs, as the kernel charges it, and never below kFloorBytes.
//
// The kernel charges each datagram its buffer (the payload and headers
// rounded up to a power of two: up to twice the payload) plus about 768
// bytes of bookkeeping, and grants twice the size asked for that. Asking for
// (payload + kBookkeepingBytes) per datagram thus holds at least kHoldNs of
// the stream at any datagram size (3.3 s of 1400-byte datagrams).
#pragma once

#include <cstdint>

class ReceiveBufferSizer {
 public:
  static constexpr int64_t kHoldNs = 2'000'000'000;
  static constexpr int64_t kMeasureNs = 1'000'000'000;
  static constexpr int64_t kFloorBytes = int64_t{1} << 20;
  static constexpr int64_t kBookkeepingBytes = 512;

  // One datagram of `bytes` received at arrivalNs (monotonic). True once,
  // for the datagram that completes the first kMeasureNs: *askedBytes is
  // then the size to ask for.
  bool Add(int64_t arrivalNs, int64_t bytes, int64_t* askedBytes);

 private:
  bool started = false;
  bool done = false;
  int64_t firstNs = 0;
  int64_t charged = 0;  // bytes of the datagrams so far, bookkeeping included
};
