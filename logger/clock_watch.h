// What changed in the machine's clocks from one "times.csv" row to the next:
// the local zone's offset from UTC (daylight saving, a new zone), and the
// system time against the monotonic clock (set by hand, or stepped by a
// time service). Fed each row's readings; O(1), allocates nothing.
#pragma once

#include <cstdint>
#include <optional>

struct ZoneChange {
  int32_t beforeMin = 0;  // local time less UTC, minutes, before the change
  int32_t afterMin = 0;   // and after it
  int64_t line = 0;       // the first row in the new zone
};

struct ClockStep {
  int64_t sizeMs = 0;  // positive: the system time went ahead; to the nearest ms
  int64_t line = 0;    // the first row after the step
};

struct ClockChanges {
  std::optional<ZoneChange> zone;
  std::optional<ClockStep> step;
};

class ClockWatch {
 public:
  // One row's readings, rows in order: the monotonic clock (ns), the system
  // clock (100 ns units since 1970), the zone's offset (minutes) and the
  // row's line. Returns what changed since the previous row; nothing at the
  // first. A step is the system time moving against the monotonic clock by
  // more than kClockJumpNs (drift/clock_drift.h) between the two rows: the
  // run report and the metrics call the same a jump.
  ClockChanges Add(int64_t monotonicNs, int64_t system100ns, int32_t utcOffsetMin, int64_t line);

 private:
  bool seen = false;
  int64_t lastMonotonicNs = 0;
  int64_t lastSystem100ns = 0;
  int32_t lastOffsetMin = 0;
};
