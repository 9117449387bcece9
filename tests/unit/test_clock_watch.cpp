/*
 * Feeds rows of clock readings to a ClockWatch and checks what it reports for the last row of each
 * case. A zone change is a different UTC offset from the row before; a step is the system clock's
 * advance less the monotonic clock's, once that exceeds a threshold in either direction. Both
 * carry the line number of the row that revealed them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "drift/clock_drift.h"
#include "logger/clock_watch.h"

namespace {

struct Reading {
  int64_t monotonicNs;
  int64_t system100ns;
  int32_t offsetMin;
};

struct WatchCase {
  const char* label;
  std::vector<Reading> rows;  // rows on lines 2, 3, ...
  // What the last row gives.
  std::optional<ZoneChange> zone;
  // Positive when the system clock got ahead, negative when it was set back.
  std::optional<ClockStep> step;
};

constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kSecond100ns = 10000000;
constexpr int64_t kSys = int64_t{1799032327} * kSecond100ns;
// The threshold in the system clock's 100 ns units, so that it can be added to system100ns
// directly.
constexpr int64_t kJump100ns = kClockJumpNs / 100;

// In the last case the final row advances 3 s on the system clock against 1 s on the monotonic
// one, hence a step of 2000 ms. A difference of 1234567 ticks is 123.4567 ms and is reported as
// 123.
TEST(ClockWatch, SaysWhatChangedSinceTheRowBefore) {
  const WatchCase cases[] = {
      {"the first row", {{0, kSys, 60}}, std::nullopt, std::nullopt},
      {"clocks in step", {{0, kSys, 60}, {kSecondNs, kSys + kSecond100ns, 60}}, {}, {}},
      {"daylight saving begins",
       {{0, kSys, 60}, {kSecondNs, kSys + kSecond100ns, 120}},
       ZoneChange{60, 120, 3},
       {}},
      {"a zone west of UTC ends it",
       {{0, kSys, -240}, {kSecondNs, kSys + kSecond100ns, -300}},
       ZoneChange{-240, -300, 3},
       {}},
      {"a change long ago is not repeated",
       {{0, kSys, 60},
        {kSecondNs, kSys + kSecond100ns, 120},
        {2 * kSecondNs, kSys + 2 * kSecond100ns, 120}},
       {},
       {}},
      {"exactly the threshold is no step",
       {{0, kSys, 0}, {kSecondNs, kSys + kSecond100ns + kJump100ns, 0}},
       {},
       {}},
      {"just over it ahead",
       {{0, kSys, 0}, {kSecondNs, kSys + kSecond100ns + kJump100ns + 1, 0}},
       {},
       ClockStep{10, 3}},
      {"set back 2.5 s",
       {{0, kSys, 0}, {kSecondNs, kSys + kSecond100ns - 25000000, 0}},
       {},
       ClockStep{-2500, 3}},
      {"to the nearest ms",
       {{0, kSys, 0}, {kSecondNs, kSys + kSecond100ns + 1234567, 0}},
       {},
       ClockStep{123, 3}},
      {"a stall of the monotonic clock's reader is no step",
       {{0, kSys, 0}, {80 * kSecondNs, kSys + 80 * kSecond100ns, 0}},
       {},
       {}},
      {"a step and a zone change in one row",
       {{0, kSys, 60}, {kSecondNs, kSys, 60}, {2 * kSecondNs, kSys + 3 * kSecond100ns, 120}},
       ZoneChange{60, 120, 4},
       ClockStep{2000, 4}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new watch for each case, since it remembers the row before.
    ClockWatch watch;
    ClockChanges last;
    int64_t line = 1;
    for (const Reading& r : c.rows)
      last = watch.Add(r.monotonicNs, r.system100ns, r.offsetMin, ++line);
    // ASSERT rather than EXPECT: the fields below are read through the optional, which must not be
    // empty then.
    ASSERT_EQ(last.zone.has_value(), c.zone.has_value());
    if (c.zone) {
      EXPECT_EQ(last.zone->beforeMin, c.zone->beforeMin);
      EXPECT_EQ(last.zone->afterMin, c.zone->afterMin);
      EXPECT_EQ(last.zone->line, c.zone->line);
    }
    ASSERT_EQ(last.step.has_value(), c.step.has_value());
    if (c.step) {
      EXPECT_EQ(last.step->sizeMs, c.step->sizeMs);
      EXPECT_EQ(last.step->line, c.step->line);
    }
  }
}

}  // namespace
