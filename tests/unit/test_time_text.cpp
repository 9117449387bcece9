// The time texts: the same bytes on every OS for the same instant and
// offset, whatever the process's zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "logger/time_text.h"

namespace {

// 2024-03-05 14:02:01.000 UTC on the system clock.
constexpr int64_t kSecond = 17096473210000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct TextCase {
  int64_t value;  // the system clock, or FILETIME
  int32_t offsetMin;
  const char* text;
};

TEST(FormatWallTime, RoundsToTheNearestMillisecondAndHoldsAt999) {
  // clang-format off
  const TextCase cases[] = {
      {kSecond, 0, "14:02:01.000"},             {kSecond + 4000, 0, "14:02:01.000"},
      {kSecond + 5000, 0, "14:02:01.000"},      {kSecond + 5011, 0, "14:02:01.001"},
      {kSecond + 6000, 0, "14:02:01.001"},      {kSecond + 4570000, 0, "14:02:01.457"},
      {kSecond + 9985000, 0, "14:02:01.998"},   {kSecond + 9985011, 0, "14:02:01.999"},
      {kSecond + 9996000, 0, "14:02:01.999"},   {kSecond + 9999999, 0, "14:02:01.999"},
      {kSecond + 10000000, 0, "14:02:02.000"},
  };
  // clang-format on
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.value - kSecond);
    EXPECT_EQ(FormatWallTime(c.value, c.offsetMin), c.text);
  }
}

TEST(FormatWallTime, ShowsTheTimeOfDayAtTheGivenOffset) {
  const TextCase cases[] = {
      {kSecond, 60, "15:02:01.000"},
      {kSecond, 120, "16:02:01.000"},
      {kSecond, -300, "09:02:01.000"},
      {kSecond, 345, "19:47:01.000"},   // a zone of quarter hours
      {kSecond, 600, "00:02:01.000"},   // the next day
      {kSecond, -900, "23:02:01.000"},  // the day before
      {0, 60, "01:00:00.000"},          // the epoch
      {0, -60, "23:00:00.000"},
      {-4000000, 0, "23:59:59.600"},  // before 1970: within its own second
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.offsetMin));
    EXPECT_EQ(FormatWallTime(c.value, c.offsetMin), c.text);
  }
}

TEST(FormatFileTime, TruncatesTheMillisecondsAtTheGivenOffset) {
  const int64_t second = kSecond + kFileTimeUnixEpoch;
  const TextCase cases[] = {
      {second, 0, "14:02:01.000"},
      {second + 9999, 0, "14:02:01.000"},
      {second + 4559999, 0, "14:02:01.455"},
      {second + 9999000, 0, "14:02:01.999"},
      {second, 60, "15:02:01.000"},
      {second + 9999999, 120, "16:02:01.999"},
      {second, -300, "09:02:01.000"},
      {second, 600, "00:02:01.000"},
      {0, 0, "00:00:00.000"},    // "no time" in UTC
      {0, 60, "01:00:00.000"},   // and one hour east
      {0, 120, "02:00:00.000"},  // in summer time there
      {5LL * 3600 * 10000000, -300, "00:00:00.000"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.offsetMin));
    EXPECT_EQ(FormatFileTime(FileTime{c.value}, c.offsetMin), c.text);
  }
}

TEST(FormatFileTime, ValuesThatCannotBeConvertedGiveAFixedTextOfTheSameWidth) {
  const TextCase cases[] = {
      {std::numeric_limits<int64_t>::min(), 0, "--:--:--.---"},  // 2^63 and more as FILETIME
      {-1, 0, "--:--:--.---"},
      {0, -60, "--:--:--.---"},  // before 1601 west of UTC
      {5LL * 3600 * 10000000 - 1, -300, "--:--:--.---"},
      {kMax, 0, "02:48:05.477"},  // the last FILETIME
      {kMax, 1, "--:--:--.---"},  // moved beyond it
      {kMax - 600000000, 1, "02:48:05.477"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.offsetMin));
    EXPECT_EQ(FormatFileTime(FileTime{c.value}, c.offsetMin), c.text);
  }
}

// The journal's `t`: UTC whatever the zone, milliseconds truncated.
TEST(FormatUtcIso8601, IsUtcWithTruncatedMilliseconds) {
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
  for (const auto& c : cases) EXPECT_EQ(FormatUtcIso8601(c.system100ns), c.text) << c.system100ns;
}

}  // namespace
