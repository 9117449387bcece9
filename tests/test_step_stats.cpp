/*
 * Feeds frame numbers with 100 ns time stamps into a StepStats record and compares the CSV file it
 * leaves with expected text. The usual path is OpenStats, a run of AddStep calls, FlushRow to end
 * a row and CloseStats, after which the file is read, since the text may still be buffered before
 * that. The first stamp only sets the start of a row, so n + 1 stamps make n steps. A row needs at
 * least 11 steps; with fewer, FlushRow writes nothing and the row goes on. Expected figures are
 * worked out by hand, except for long rows, where a full sort supplies the quantiles.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/step_stats.h"
#include "tests/test_support.h"

namespace {

// Columns of a row: frame0 and filetime0 are the stamp the row starts from. avg_step is absolute,
// while min_step, max_step, min10q and max10q are offsets from it, so they can be negative. Lines
// end in CR LF, which the byte comparisons include.
constexpr char kHeader[] =
    "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;max10q; "
    "----------------------\r\n";

// 2024-03-05 10:20:30.123 UTC.
constexpr int64_t kT0 = 133541076301230000;

// Each test gets its own directory and a pinned UTC zone, so relative file names start out unused
// and the local date and time columns are predictable.
class StepStatsTest : public testing::Test {
 protected:
  void SetUp() override { PinTimeZone("UTC0"); }

  // Feeds a first stamp (frame, kT0), then one stamp per step, each one
  // frame later.
  static void FeedSteps(StepStats& stats, int64_t frame, const std::vector<int64_t>& steps) {
    int64_t time = kT0;
    stats.AddStep(frame, time);
    for (int64_t step : steps) {
      time += step;
      stats.AddStep(++frame, time);
    }
  }

  ScopedTempDir dir;
};

// The steps sum to 4810, and (4810 + 6) / 12 gives the mean 401. The extremes 400 and 410 become
// -1 and 9, and the dispersion is sqrt((11 * 1 + 81) / 12) = 2.8, rounded to 3. With 12 / 10 = 1,
// the quantiles are the sorted steps at index 1 and index 12 - 1 = 11, again 400 and 410.
TEST_F(StepStatsTest, WorkedExampleRowByteForByte) {
  StepStats stats;
  stats.OpenStats("Cam 1", 1564);
  std::vector<int64_t> steps(12, 400);
  steps[5] = 410;
  FeedSteps(stats, 100, steps);
  stats.FlushRow();
  // Neither the header nor the row is flushed before the close.
  EXPECT_EQ(ReadFile("Stat_Cam_1.csv"), "");
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam_1.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1;9\r\n");
}

TEST_F(StepStatsTest, LocalTimeOfTheRowFollowsTheZone) {
  // Replaces the zone from SetUp. On 5 March summer time has not begun, so 10:20 UTC shows as
  // 11:20, while filetime0 stays the same.
  PinTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  StepStats stats;
  stats.OpenStats("Cam", 100);
  FeedSteps(stats, 0, std::vector<int64_t>(11, 400000));
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;11:20:30;123; 11;0; 0;133541076301230000; 400000;0;0;0;0;0\r\n");
}

TEST_F(StepStatsTest, MissingFramesDivideTheStepAndCountAsDrops) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  FeedSteps(stats, 0, std::vector<int64_t>(10, 400000));  // frames 0 to 10
  // The delta is shared over the 3 frames, 1200000 / 3 = 400000, so min, max and dispersion stay 0
  // although two frames are missing.
  stats.AddStep(13, kT0 + 10 * 400000 + 1200000);          // 3 frames, 120 ms
  stats.FlushRow();
  stats.CloseStats();
  // cnt rises by one, not three; lastFrame - frame0 = cnt + drops = 13.
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 11;2; 0;133541076301230000; 400000;0;0;0;0;0\r\n");
}

// The sum is 9 * 400 + 800 - 400 = 4000, and (4000 + 5) / 11 gives 364. The lowest step is -400 -
// 364 = -764, the highest 800 - 364 = 436. At sorted index 1 stands a 400, so min10q is 36; index
// 10 holds the 800. The dispersion divides by the count 11, not by 10, which would give 280
// instead of 267.
TEST_F(StepStatsTest, RepeatedOrEarlierFramesTakeTheWholeTimeDelta) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  FeedSteps(stats, 50, std::vector<int64_t>(9, 400));  // frames 50 to 59
  const int64_t t = kT0 + 9 * 400;
  stats.AddStep(59, t + 800);        // same frame: one step of 800, no drop
  stats.AddStep(58, t + 800 - 400);  // earlier frame, earlier time: -400
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 11;0; 50;133541076301230000; 364;-764;436;267;36;436\r\n");
}

TEST_F(StepStatsTest, NegativeMeanTruncatesTowardZero) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  std::vector<int64_t> steps(11, -400);
  steps[10] = -407;  // (-4407 + 5) / 11 = -400.2
  FeedSteps(stats, 0, steps);
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; -400;-7;0;2;0;0\r\n");
}

// The short flush after 10 steps must not split the row: all 15 steps sum to 6020, and (6020 + 7)
// / 15 truncates to 401. The second row starts at frame 7 + 15 = 22 and at kT0 + 6020, the stamp
// that ended the first, so no step is lost between rows.
TEST_F(StepStatsTest, ShortPeriodCarriesIntoTheNextRowAndRowsShareAStamp) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  std::vector<int64_t> steps(15, 400);
  steps[14] = 420;
  int64_t time = kT0;
  int64_t frame = 7;
  stats.AddStep(frame, time);
  for (size_t k = 0; k < steps.size(); ++k) {
    time += steps[k];
    stats.AddStep(++frame, time);
    if (k == 9) stats.FlushRow();  // 10 steps: nothing written, row goes on
  }
  stats.FlushRow();
  // The next row begins at the last stamp of the first one (frame 22).
  for (int k = 0; k < 11; ++k) {
    time += 400;
    stats.AddStep(++frame, time);
  }
  stats.FlushRow();
  // At the close a row of 10 steps is not written.
  for (int k = 0; k < 10; ++k) {
    time += 400;
    stats.AddStep(++frame, time);
  }
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 15;0; 7;133541076301230000; 401;-1;19;5;-1;19\r\n"
                "2;2024-03-05;10:20:30;123; 11;0; 22;133541076301236020; 400;0;0;0;0;0\r\n");
}

// Stamps given before the open or after the close leave no trace, not even in a row of a file
// opened later; the open alone writes the header.
TEST_F(StepStatsTest, NothingHappensWithoutAFile) {
  StepStats stats;
  FeedSteps(stats, 0, std::vector<int64_t>(20, 400));
  stats.FlushRow();
  stats.OpenStats("Cam", 1564);
  stats.CloseStats();
  FeedSteps(stats, 0, std::vector<int64_t>(20, 400));
  stats.FlushRow();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"), kHeader);
}

TEST_F(StepStatsTest, ANewRunAppendsAHeaderAndNumbersRowsFromOne) {
  for (int run = 0; run < 2; ++run) {
    StepStats stats;
    stats.OpenStats("Cam", 1564);
    FeedSteps(stats, 0, std::vector<int64_t>(11, 400));
    stats.FlushRow();
    stats.CloseStats();
  }
  const std::string row = "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; 400;0;0;0;0;0\r\n";
  EXPECT_EQ(ReadFile("Stat_Cam.csv"), kHeader + row + kHeader + row);
}

// Both names map to Stat_Cam_A.csv, and the record that opened it first keeps it locked; err=13 is
// EACCES. The second record is fed steps of 500, so a mean of 400 shows that none of them reached
// the file.
TEST_F(StepStatsTest, NamesDifferingInBlanksAndUnderscoresShareOneFile) {
  StepStats first;
  first.OpenStats("Cam A", 1564);
  StepStats second;
  testing::internal::CaptureStderr();
  second.OpenStats("Cam_A", 1564);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open file 'Stat_Cam_A.csv' with err=13 !!!\n");
  // The second record stays idle; the first writes as usual.
  FeedSteps(second, 0, std::vector<int64_t>(11, 500));
  second.FlushRow();
  second.CloseStats();
  FeedSteps(first, 0, std::vector<int64_t>(11, 400));
  first.FlushRow();
  first.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam_A.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; 400;0;0;0;0;0\r\n");
}

TEST_F(StepStatsTest, CharactersThatCannotStandInAFileNameBecomeUnderscores) {
  StepStats stats;
  stats.OpenStats("Cam/1:x", 1564);
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam_1_x.csv"), kHeader);
}

TEST_F(StepStatsTest, ARowLongerThanTheStoreKeepsExactFigures) {
  // 40 steps in a store of 16 (and in one of none, as a bad rate gives).
  std::vector<int64_t> steps;
  // Offsets run from -11 to 11 around 400 in scattered order. With 40 steps the quantiles are
  // sorted indices 4 and 36, here -9 and 9.
  for (int k = 0; k < 40; ++k) steps.push_back(400 + (k * 37) % 23 - 11);
  // All three capacities are below the row's 40 steps, and the results must not depend on them.
  // The capacity is part of the name to give each case its own file.
  for (int32_t capacity : {16, 0, -100}) {
    SCOPED_TRACE(capacity);
    const std::string name = "Cam" + std::to_string(capacity);
    StepStats stats;
    stats.OpenStats(name, capacity);
    FeedSteps(stats, 0, steps);
    stats.FlushRow();
    stats.CloseStats();
    EXPECT_EQ(ReadFile("Stat_" + name + ".csv"),
              std::string(kHeader) +
                  "1;2024-03-05;10:20:30;123; 40;0; 0;133541076301230000; 400;-11;11;7;-9;9\r\n");
  }
}

// The quantiles of long rows, whatever the order and spread of their steps,
// are those a full sort gives.
TEST_F(StepStatsTest, QuantilesOfLongRowsMatchASortedRow) {
  struct Pattern {
    const char* what;
    int64_t (*step)(int64_t k);
  };
  // Outliers make up only about 1% on each side, so both tenth quantiles stay on 41667, whereas
  // the two levels put one quantile on each level.
  const Pattern patterns[] = {
      {"scattered", [](int64_t k) { return 41667 + (k * 7919) % 1201 - 600; }},
      {"rising", [](int64_t k) { return 41000 + k; }},
      {"falling", [](int64_t k) { return 60000 - 3 * k; }},
      {"even with rare outliers", [](int64_t k) -> int64_t {
         return k % 97 == 5 ? 30000 : k % 89 == 7 ? 90000 : 41667;
       }},
      {"two levels", [](int64_t k) -> int64_t { return k % 3 == 0 ? 83333 : 41667; }},
  };
  for (int32_t count : {1100, 14464}) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(std::string(p.what) + " " + std::to_string(count));
      // A fresh directory per case, because opening an existing Stat_Cam.csv appends to it.
      ScopedTempDir inner;
      std::vector<int64_t> steps;
      int64_t sum = 0;
      for (int64_t k = 0; k < count; ++k) {
        steps.push_back(p.step(k));
        sum += steps.back();
      }
      StepStats stats;
      // Room for the longest row, so here the steps fit in the store, unlike in the test above.
      stats.OpenStats("Cam", 14464 + 64);
      FeedSteps(stats, 0, steps);
      stats.FlushRow();
      stats.CloseStats();

      // Same rounding as in the row: half the count is added before the truncating division. For
      // 1100 steps l is 110, so the sorted steps at 110 and 990 are compared.
      const int64_t mean = (sum + count / 2) / count;
      std::sort(steps.begin(), steps.end());
      const size_t l = static_cast<size_t>(count / 10);
      const std::string quantiles = ";" + std::to_string(steps[l] - mean) + ";" +
                                    std::to_string(steps[static_cast<size_t>(count) - l] - mean) +
                                    "\r\n";
      const std::string text = ReadFile("Stat_Cam.csv");
      ASSERT_GE(text.size(), quantiles.size());
      // The quantiles are the last two columns, so the end of the file is enough to check them.
      EXPECT_EQ(text.substr(text.size() - quantiles.size()), quantiles);
    }
  }
}

// The mean is 10004400000 / 12 = 833700000, which puts the long step 9166300000 above it. The
// square of that is about 8.4e19, beyond even an unsigned 64-bit integer, yet the dispersion has
// to come out as the true root.
TEST_F(StepStatsTest, AStallBeyondSixtyFourBitSquaresKeepsAMeaningfulDispersion) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  std::vector<int64_t> steps(12, 400000);
  steps[11] = 10000000000;  // 1000 s without a new frame number
  FeedSteps(stats, 0, steps);
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 12;0; 0;133541076301230000; "
                "833700000;-833300000;9166300000;2763743438;-833300000;9166300000\r\n");
}

TEST_F(StepStatsTest, DropsSaturateAtTheLargest32BitCount) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  // Every step skips 2^40 - 1 frames, far above the 32-bit limit on its own. Time advances by 4
  // units per frame, so the mean remains exactly 4.
  constexpr int64_t kJump = int64_t{1} << 40;
  int64_t frame = 0;
  int64_t time = kT0;
  stats.AddStep(frame, time);
  for (int k = 0; k < 11; ++k) {
    frame += kJump;
    time += kJump * 4;
    stats.AddStep(frame, time);
  }
  stats.FlushRow();
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 11;2147483647; 0;133541076301230000; 4;0;0;0;0;0\r\n");
}

TEST_F(StepStatsTest, ExtremeStampsAreHandledWithoutOverflow) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  const int64_t values[] = {INT64_MIN, INT64_MAX, 0, -1, INT64_MIN, INT64_MAX};
  for (int k = 0; k < 24; ++k) {
    // The time index walks the table backwards (0, 5, 4, 3, 2, 1) while the frame index walks it
    // forwards, so differences such as INT64_MAX - INT64_MIN occur in both. Only the presence of a
    // header and a first row is checked, not the figures.
    stats.AddStep(values[k % 6], values[(k * 5) % 6]);
  }
  stats.FlushRow();
  stats.CloseStats();
  const std::string text = ReadFile("Stat_Cam.csv");
  EXPECT_EQ(text.rfind(kHeader, 0), 0u);
  EXPECT_NE(text.find("\r\n1;"), std::string::npos);
}

}  // namespace
