// Tiklo's own stalls, seen from its ticks alone: a tick that begins well
// after it was due means the process stood still (stopped, starved or
// swapped out) for that long. Pure: it reads no clock; the caller hands it
// the monotonic times, ns.
#pragma once

#include <cstdint>
#include <optional>

struct TickStall {
  int64_t startNs = 0;  // when the late tick was due
  int64_t ns = 0;       // how late it began
};

class StallDetector {
 public:
  // A tick this much later than due is a stall: well above what a busy
  // machine's scheduling delays a 20 ms tick by.
  static constexpr int64_t kStallNs = 200'000'000;

  // Ticks follow each other `intervalNs` apart.
  explicit StallDetector(int64_t intervalNs) : intervalNs(intervalNs) {}

  // A tick began at `startNs`: the stall it ends, when it began kStallNs or
  // more after it was due, an interval after the last tick ended. None for
  // the first tick, or the first after Forget.
  std::optional<TickStall> TickBegan(int64_t startNs) const;
  // The tick ended at `endNs`: the next one is due an interval later, so
  // that a tick held up by its own work (a slow server call) is no stall.
  void TickEnded(int64_t endNs) { lastEndNs = endNs; }
  // The next tick is judged against nothing: the tick before it was left
  // behind, and its end is not known.
  void Forget() { lastEndNs.reset(); }

 private:
  int64_t intervalNs;
  std::optional<int64_t> lastEndNs;
};
