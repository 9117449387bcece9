/*
 * Keeps only the previous row's readings and compares each new row with them, so slow drift never
 * adds up to a step.
 */
#include "logger/clock_watch.h"

#include "drift/clock_drift.h"

ClockChanges ClockWatch::Add(int64_t monotonicNs, int64_t system100ns, int32_t utcOffsetMin,
                             int64_t line) {
  ClockChanges changes;
  if (seen) {
    if (utcOffsetMin != lastOffsetMin) changes.zone = ZoneChange{lastOffsetMin, utcOffsetMin, line};
    const int64_t apartNs = (system100ns - lastSystem100ns) * 100 - (monotonicNs - lastMonotonicNs);
    if (apartNs > kClockJumpNs || apartNs < -kClockJumpNs) {
      // Division truncates toward zero, so half a millisecond is added away from it: -1,700,000 ns
      // gives -2, not -1.
      const int64_t half = apartNs > 0 ? 500000 : -500000;
      changes.step = ClockStep{(apartNs + half) / 1000000, line};
    }
  }
  // Stored after a change too, so that it is reported once.
  seen = true;
  lastMonotonicNs = monotonicNs;
  lastSystem100ns = system100ns;
  lastOffsetMin = utcOffsetMin;
  return changes;
}
