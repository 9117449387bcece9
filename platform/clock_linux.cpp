/*
 * Serves Clock from the kernel's clocks, and waits on the same monotonic clock that MonotonicNs
 * reads, so a deadline can be computed from its readings.
 */
#include "platform/clock.h"

#include <ctime>

namespace {

int64_t ReadNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  // Widened before the multiplication, so that the product is computed in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  uint32_t TickCountMs() const override {
    return static_cast<uint32_t>(ReadNs(CLOCK_BOOTTIME) / 1000000);
  }
  int64_t MonotonicNs() const override { return ReadNs(CLOCK_MONOTONIC); }
  int64_t SystemTime100ns() const override { return ReadNs(CLOCK_REALTIME) / 100; }
  int WaitUntilNs(int64_t deadlineNs) const override {
    // 2500000000 ns becomes 2 s and 500000000 ns. The deadline is absolute, so a wait repeated
    // after EINTR does not grow longer.
    const timespec deadline{static_cast<time_t>(deadlineNs / 1000000000),
                            static_cast<long>(deadlineNs % 1000000000)};
    // Returns the error itself rather than setting errno.
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}
