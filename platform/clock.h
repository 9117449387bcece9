// The machine's clocks. Only this unit reads them; code that needs the time
// takes a Clock, and tests hand it a fake.
#pragma once

#include <cstdint>

#include "platform/local_time.h"

class Clock {
 public:
  // GetTickCount: milliseconds since boot, wrapping to 0 after 2^32 ms.
  virtual uint32_t TickCountMs() const = 0;
  // Monotonic clock, nanoseconds from an arbitrary origin.
  virtual int64_t MonotonicNs() const = 0;
  // System time of day, 100 ns units since 1970-01-01 UTC.
  virtual int64_t SystemTime100ns() const = 0;
  // Waits until MonotonicNs() reaches `deadlineNs`. 0 once it has; EINTR
  // when a signal cut the wait short; another errno when waiting failed.
  virtual int WaitUntilNs(int64_t deadlineNs) const = 0;
  // The local zone's offset from UTC at an instant of the system clock,
  // minutes (LocalZoneAt); a fake clock may show a zone of its own.
  virtual int32_t UtcOffsetMinAt(int64_t system100ns) const {
    return LocalZoneAt(system100ns).utcOffsetMin;
  }

 protected:
  ~Clock() = default;
};

// The real clocks: CLOCK_BOOTTIME, CLOCK_MONOTONIC and CLOCK_REALTIME.
const Clock& SystemClock();
