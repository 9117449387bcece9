#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "drift/clock_drift.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(ClockDrift, FindsTheDriftOfAClockReadInWholeMilliseconds) {
  struct Case {
    double ppm;
    int64_t origin;  // any origin, however far from the reference's
  };
  for (const Case c :
       {Case{50, 0}, Case{-30, 4'000'000'000'000'000'000}, Case{5, -4'000'000'000'000'000'000}}) {
    SCOPED_TRACE(c.ppm);
    ClockDrift drift;
    EXPECT_FALSE(drift.Ppm().has_value());
    for (int64_t row = 0; row < 3600; ++row) {
      const int64_t reference = 7 * kSecond + row * kSecond;
      const double ahead = static_cast<double>(row * kSecond) * c.ppm * 1e-6;
      // The clock shows whole milliseconds.
      const int64_t clock = c.origin + std::llround((row * kSecond + ahead) / 1e6) * 1'000'000;
      EXPECT_FALSE(drift.Add(reference, clock).has_value());
    }
    EXPECT_EQ(drift.Readings(), 3600);
    EXPECT_NEAR(*drift.Ppm(), c.ppm, 0.05);  // an hour of 1 ms steps
  }
}

TEST(ClockDrift, AJumpIsReportedAndLeftOutOfTheDrift) {
  struct Case {
    int64_t jumpNs;
    bool reported;
  };
  // The clock gains 20 us a row besides: a jump of 9.98 ms moves it 10 ms
  // apart, which is no jump yet.
  for (const Case c : {Case{-500'000'000, true}, Case{9'980'001, true}, Case{9'980'000, false},
                       Case{-10'020'001, true}, Case{-10'020'000, false}}) {
    SCOPED_TRACE(c.jumpNs);
    ClockDrift drift;
    int jumps = 0;
    for (int64_t row = 0; row < 600; ++row) {
      const int64_t reference = row * kSecond;
      int64_t clock = reference + reference / 50'000;  // +20 ppm
      if (row >= 300) clock += c.jumpNs;
      const std::optional<int64_t> jump = drift.Add(reference, clock);
      if (jump) {
        ++jumps;
        EXPECT_EQ(row, 300);
        EXPECT_EQ(*jump, c.jumpNs + 20'000);
      }
    }
    EXPECT_EQ(jumps, c.reported ? 1 : 0);
    if (c.reported) {
      EXPECT_NEAR(*drift.Ppm(), 20, 1e-6);
    }
  }
}

TEST(LineFit, SlopeOfPointsOnALine) {
  LineFit fit;
  fit.Add(1, 5);
  EXPECT_FALSE(fit.Slope().has_value());
  fit.Add(1, 7);  // the same x: still no slope
  EXPECT_FALSE(fit.Slope().has_value());
  fit.Add(3, 10);
  EXPECT_NEAR(*fit.Slope(), 2, 1e-12);
  EXPECT_EQ(fit.Points(), 3);
}

}  // namespace
