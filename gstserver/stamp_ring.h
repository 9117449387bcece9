// The stamps of one frame source, handed from the thread that makes them to
// the thread that polls them without either ever waiting for the other.
// One writer thread at a time (a new writer only after the old one is
// joined); any number of readers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "devices/device_server.h"

class StampRing {
 public:
  // 2 s of stamps up to 2048 frames per second, 4 s at the highest rate a
  // configuration line takes (1000), 34 s at 120: a poll after a stall
  // that the receive buffer outlasts (2 s or more) gets all of it. 128 KiB.
  static constexpr int kCapacity = 4096;

  StampRing() = default;
  StampRing(const StampRing&) = delete;
  StampRing& operator=(const StampRing&) = delete;

  // Writer: appends a stamp, overwriting the oldest when full. A few
  // nanoseconds, no lock, no allocation.
  void Push(const FrameStamp& stamp);

  // Reader: up to capacity (at most kCapacity - 1) of the newest stamps,
  // oldest first, into buffer;
  // returns how many. No lock: a copy overrun by the writer (impossible
  // unless the reader stalls while kCapacity stamps are pushed) is retried a
  // few times and otherwise cut to the part that was not overwritten.
  int Newest(FrameStamp* buffer, int capacity) const;

 private:
  struct Slot {
    std::atomic<int64_t> frame{0};
    std::atomic<int64_t> time{0};
    std::atomic<int64_t> perf{0};
    std::atomic<int64_t> reserved{0};
  };
  std::array<Slot, kCapacity> slots;
  std::atomic<uint64_t> pushed{0};  // stamps ever pushed; the next goes to pushed % kCapacity
};
