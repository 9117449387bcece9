/*
 * Reads the machine's clocks through clock_gettime and converts their nanoseconds to the units
 * that Clock promises.
 */
#include "platform/clock.h"

#include <ctime>

namespace {

int64_t ReadNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  uint32_t TickCountMs() const override {
    // The cast keeps the low 32 bits, so 4294967296 ms reads as 0.
    return static_cast<uint32_t>(ReadNs(CLOCK_BOOTTIME) / 1000000);
  }
  int64_t MonotonicNs() const override { return ReadNs(CLOCK_MONOTONIC); }
  int64_t SystemTime100ns() const override { return ReadNs(CLOCK_REALTIME) / 100; }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}
