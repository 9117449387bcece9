/*
 * Checks three time formatters against fixed texts: local wall time from system-clock ticks,
 * FILETIME values, and UTC in ISO 8601. Ticks are 100 ns throughout, counted from 1970 on the
 * system clock and from 1601 in a FILETIME, with kFileTimeUnixEpoch added to get from one to the
 * other. Each test pins a time zone before it formats and leaves UTC0 pinned at its end, so that a
 * later test does not start in another zone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "logger/time_text.h"
#include "platform/local_time.h"
#include "tests/test_support.h"

namespace {

// 2024-03-05 14:02:01.000 UTC on the system clock.
constexpr int64_t kSecond = 17096473210000000;

struct WallCase {
  int64_t offset100ns;
  const char* text;
};

// Both exact halves listed go down: 0.5 ms gives 000 and 998.5 ms gives 998. Rounding must not
// carry into the seconds, so 999.6 ms stays 999 until the next second really begins.
TEST(FormatWallTime, RoundsToTheNearestMillisecondAndHoldsAt999) {
  PinTimeZone("UTC0");
  // clang-format off
  const WallCase cases[] = {
      {0, "14:02:01.000"},        {4000, "14:02:01.000"},    {5000, "14:02:01.000"},
      {5011, "14:02:01.001"},     {6000, "14:02:01.001"},    {4570000, "14:02:01.457"},
      {9985000, "14:02:01.998"},  {9985011, "14:02:01.999"}, {9996000, "14:02:01.999"},
      {9999999, "14:02:01.999"},  {10000000, "14:02:02.000"},
  };
  // clang-format on
  for (const WallCase& c : cases) {
    SCOPED_TRACE(c.offset100ns);
    EXPECT_EQ(FormatWallTime(kSecond + c.offset100ns), c.text);
  }
}

TEST(FormatWallTime, FollowsTheLocalTimeZone) {
  PinTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // March 5 comes before the last Sunday of March, so CET is one hour ahead of UTC and 14 h
  // becomes 15 h.
  EXPECT_EQ(FormatWallTime(kSecond), "15:02:01.000");
  EXPECT_EQ(FormatWallTime(0), "01:00:00.000");
  PinTimeZone("UTC0");
}

TEST(FormatFileTime, TruncatesTheMilliseconds) {
  PinTimeZone("UTC0");
  const int64_t second = kSecond + kFileTimeUnixEpoch;
  EXPECT_EQ(FormatFileTime(FileTime{second}), "14:02:01.000");
  EXPECT_EQ(FormatFileTime(FileTime{second + 9999}), "14:02:01.000");
  EXPECT_EQ(FormatFileTime(FileTime{second + 4559999}), "14:02:01.455");
  EXPECT_EQ(FormatFileTime(FileTime{second + 9999000}), "14:02:01.999");
  EXPECT_EQ(FormatFileTime(FileTime{0}), "00:00:00.000");
  // Where FILETIME follows the system's zone (UTC), TZ does not move it.
  PinTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatFileTime(FileTime{second}),
            kFileTimeFollowsPinnedZone ? "15:02:01.000" : "14:02:01.000");
  PinTimeZone("UTC0");
}

TEST(FormatFileTime, ValuesThatCannotBeConvertedGiveAFixedTextOfTheSameWidth) {
  PinTimeZone("UTC0");
  // 2^63 and more as FILETIME.
  EXPECT_EQ(FormatFileTime(FileTime{std::numeric_limits<int64_t>::min()}), "--:--:--.---");
  EXPECT_EQ(FormatFileTime(FileTime{-1}), "--:--:--.---");
  // Local time before 1601 (unless FILETIME follows the system's zone, UTC).
  PinTimeZone("EST5");
  // Tick 0 is midnight UTC, but 19:00 on the last day of 1600 in EST. Five hours later the local
  // time reaches 1601 and can be shown.
  EXPECT_EQ(FormatFileTime(FileTime{0}),
            kFileTimeFollowsPinnedZone ? "--:--:--.---" : "00:00:00.000");
  EXPECT_EQ(FormatFileTime(FileTime{5LL * 3600 * 10000000}),
            kFileTimeFollowsPinnedZone ? "00:00:00.000" : "05:00:00.000");
  PinTimeZone("UTC0");
}

// The journal's `t`: UTC whatever the zone, milliseconds truncated.
TEST(FormatUtcIso8601, IsUtcWithTruncatedMilliseconds) {
  PinTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    int64_t system100ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {17096473214579999, "2024-03-05T14:02:01.457Z"},
      {17096829000000000 - 1, "2024-03-05T23:54:59.999Z"},
      {17092224000000000, "2024-02-29T16:00:00.000Z"},  // a leap day
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  // The tick -1 has to round down into 1969; truncating towards zero would give the epoch itself.
  for (const auto& c : cases) EXPECT_EQ(FormatUtcIso8601(c.system100ns), c.text) << c.system100ns;
  PinTimeZone("UTC0");
}

}  // namespace
