#include <windows.h>

#include "platform/clock.h"
#include "platform/file_time.h"

namespace {

int64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);  // never fails since Windows XP
  return frequency.QuadPart;
}

class RealClock final : public Clock {
 public:
  uint32_t TickCountMs() const override { return GetTickCount(); }
  int64_t MonotonicNs() const override {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    const int64_t seconds = counter.QuadPart / frequency;
    const int64_t rest = counter.QuadPart % frequency;
    return seconds * 1000000000 + rest * 1000000000 / frequency;
  }
  int64_t SystemTime100ns() const override {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return ticks - kFileTimeUnixEpoch;
  }
  // Windows has no signals to cut a wait short: a stop request is seen at
  // the next tick.
  int WaitUntilNs(int64_t deadlineNs) const override {
    for (int64_t left = deadlineNs - MonotonicNs(); left > 0; left = deadlineNs - MonotonicNs()) {
      Sleep(static_cast<DWORD>((left + 999999) / 1000000));
    }
    return 0;
  }

 private:
  const int64_t frequency = CounterFrequency();
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}
