#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/local_time.h"
#include "tests/support/test_support.h"

namespace {

struct FileTimeCase {
  const char* tz;
  int64_t fileTime;
  LocalTime expected;     // in the zone `tz`
  LocalTime expectedUtc;  // where FileTimeToLocal follows the system's zone (UTC)
};

// TZ as the process started, before any test pinned a zone: the system's
// zone on Windows.
const std::string startZone = std::getenv("TZ") ? std::getenv("TZ") : "";

std::string Show(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

}  // namespace

TEST(LocalTime, FileTimeToLocalTruncatesMilliseconds) {
  // 2026-12-15 06:02:08 UTC as FILETIME.
  const int64_t base = kFileTimeUnixEpoch + int64_t{1797314528} * 10000000;
  const FileTimeCase cases[] = {
      {"UTC0", base, {2026, 12, 15, 6, 2, 8, 0}, {2026, 12, 15, 6, 2, 8, 0}},
      {"UTC0", base + 9999999, {2026, 12, 15, 6, 2, 8, 999}, {2026, 12, 15, 6, 2, 8, 999}},
      {"UTC0", base + 4560000, {2026, 12, 15, 6, 2, 8, 456}, {2026, 12, 15, 6, 2, 8, 456}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", base, {2026, 12, 15, 7, 2, 8, 0}, {2026, 12, 15, 6, 2, 8, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       base - int64_t{183} * 86400 * 10000000,
       {2026, 6, 15, 8, 2, 8, 0},  // summer time
       {2026, 6, 15, 6, 2, 8, 0}},
      {"UTC0", kFileTimeUnixEpoch, {1970, 1, 1, 0, 0, 0, 0}, {1970, 1, 1, 0, 0, 0, 0}},
      {"UTC0",
       kFileTimeUnixEpoch - 1,
       {1969, 12, 31, 23, 59, 59, 999},
       {1969, 12, 31, 23, 59, 59, 999}},
      {"UTC0", 0, {1601, 1, 1, 0, 0, 0, 0}, {1601, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.fileTime));
    PinTimeZone(c.tz);
    LocalTime t;
    ASSERT_TRUE(FileTimeToLocal(FileTime{c.fileTime}, &t));
    EXPECT_EQ(Show(t), Show(kFileTimeFollowsPinnedZone ? c.expected : c.expectedUtc));
  }
}

TEST(LocalTime, RejectsWhatCannotBeConverted) {
  PinTimeZone("UTC0");
  LocalTime t{1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(FileTimeToLocal(FileTime{-1}, &t));
  EXPECT_FALSE(FileTimeToLocal(FileTime{INT64_MIN}, &t));
  // Just after 1601 in UTC falls before 1601 one hour west of it; in the
  // system's zone (UTC) it stands.
  PinTimeZone("WEST1");
  EXPECT_EQ(FileTimeToLocal(FileTime{0}, &t), !kFileTimeFollowsPinnedZone);
  EXPECT_EQ(Show(t), Show(kFileTimeFollowsPinnedZone ? LocalTime{1, 2, 3, 4, 5, 6, 7}
                                                     : LocalTime{1601, 1, 1, 0, 0, 0, 0}));
}

// The zone at an instant. Where the system's zone is fixed when the process
// starts (Windows), only the cases of that zone run: one test entry per zone.
TEST(LocalTime, TheZoneAtAnInstantHasItsDaylightSavingOffset) {
  // 2027-01-04 03:12:07 UTC, when the XST rule moves from +1 h to +2 h.
  constexpr int64_t kChange = int64_t{1799032327} * 10000000;
  constexpr int64_t kSecond = 10000000;
  constexpr int64_t kWinter = int64_t{1797314528} * kSecond;  // 2026-12-15 06:02:08 UTC
  constexpr int64_t kSummer = kWinter - int64_t{183} * 86400 * kSecond;
  const struct {
    const char* tz;
    int64_t at100ns;
    const char* name;  // on Linux; Windows names zones its own way
    int32_t offsetMin;
  } cases[] = {
      {"UTC", kWinter, "UTC", 0},
      {"UTC", kSummer, "UTC", 0},
      {"Europe/Berlin", kWinter, "CET", 60},
      {"Europe/Berlin", kSummer, "CEST", 120},
      {"EST5", kWinter, "EST", -300},
      {"XST-1XDT,3/04:12:07,183/00:00:00", kChange - kSecond, "XST", 60},
      {"XST-1XDT,3/04:12:07,183/00:00:00", kChange - 1, "XST", 60},
      {"XST-1XDT,3/04:12:07,183/00:00:00", kChange, "XDT", 120},
      {"XST-1XDT,3/04:12:07,183/00:00:00", kChange + 3600 * kSecond, "XDT", 120},
  };
  std::string names[2];  // Windows: Berlin's winter and summer names
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.at100ns));
    if (kFileTimeFollowsPinnedZone) {
      PinTimeZone(c.tz);
    } else if (startZone != c.tz) {
      continue;
    }
    ++ran;
    const LocalZone zone = LocalZoneAt(c.at100ns);
    EXPECT_EQ(zone.utcOffsetMin, c.offsetMin);
    if (kFileTimeFollowsPinnedZone) {
      EXPECT_EQ(zone.name, c.name);
    } else {
      EXPECT_FALSE(zone.name.empty());
      if (c.offsetMin == 60) names[0] = zone.name;
      if (c.offsetMin == 120) names[1] = zone.name;
    }
  }
  EXPECT_GT(ran, 0) << "no case for the zone " << startZone;
  EXPECT_EQ(names[0].empty() || names[1].empty() || names[0] != names[1], true);
  PinTimeZone("UTC0");
}
