/*
 * Feeds series of (frame, time) stamps to StepStats and compares the rows it makes with figures
 * worked out by hand or by a plain sort. A test opens a file with OpenStats and adds stamps with
 * AddStep; RowFigures then shows the pending row without ending it, while FlushRow writes it to
 * the CSV file and lets the next row begin at the last stamp. Both give nothing until the row
 * holds at least 11 steps, that is 12 stamps, so many tests feed exactly 11 steps or stop at 10.
 * In a row the smallest, largest and quantile steps are offsets from the rounded mean, not
 * absolute times.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/step_stats.h"
#include "tests/support/test_support.h"

namespace {

// The blanks after some semicolons belong to the format, as files are compared byte for byte. The
// array's size counts CR, LF and the closing NUL, so the first sizeof kHeader - 3 characters are
// the line without its end.
constexpr char kHeader[] =
    "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;max10q; "
    "----------------------\r\n";

// 2024-03-05 10:20:30.123 UTC.
constexpr int64_t kT0 = 133541076301230000;

// Gives each test an empty directory and a pinned time zone. The tests name files without a path
// and OpenStats appends to a file that exists, so rows left by one test would spoil the next one's
// comparison.
class StepStatsTest : public testing::Test {
 protected:
  // Date and time columns are in local time, so the zone must be fixed. It is pinned again for
  // each test because some tests switch to another zone and do not switch back.
  void SetUp() override { PinTimeZone("UTC0"); }

  // Feeds a first stamp (frame, kT0), then one stamp per step, each one
  // frame later.
  static void FeedSteps(StepStats& stats, int64_t frame, const std::vector<int64_t>& steps) {
    // The first stamp only sets the starting point: n steps take n + 1 stamps and count as n.
    // Steps may be zero or negative, as the time is a plain running sum.
    int64_t time = kT0;
    stats.AddStep(frame, time);
    for (int64_t step : steps) {
      time += step;
      stats.AddStep(++frame, time);
    }
  }

  ScopedTempDir dir;
  // One scratch serves all rows of a test, long and short in turn, so figures must not depend on
  // what an earlier row left in it.
  StepScratch scratch;
};

// The stamps of a row: a first stamp (frame, kT0), then each step one frame
// later, then any further stamps as they are.
struct Feed {
  int64_t firstFrame;
  std::vector<int64_t> steps;
  // Unlike steps these are absolute, so a case can skip, repeat or go back in frame numbers. With
  // 10 steps from frame 0, a stamp at frame 13 and 1,200,000 later gives one step of 1,200,000 / 3
  // = 400,000 and 2 drops.
  std::vector<std::pair<int64_t, int64_t>> thenStamps;  // frame, time
};

struct RowCase {
  const char* what;
  const char* zone;
  // Passed to OpenStats as the room for steps. It is no limit: cases use 0, a negative number and
  // 16 for a row of 40 steps, and expect the same figures.
  int32_t capacity;
  Feed feed;
  const char* row;  // the row written, CR LF included
};

std::vector<int64_t> Steps(size_t n, int64_t step) { return std::vector<int64_t>(n, step); }
// Takes the steps by value, so the caller's vector stays as it was. The index counts from zero and
// must lie inside the vector.
std::vector<int64_t> With(std::vector<int64_t> steps, size_t at, int64_t step) {
  steps[at] = step;
  return steps;
}

TEST_F(StepStatsTest, OneRowPerCaseByteForByte) {
  std::vector<int64_t> spread;
  // As 37 and 23 share no factor, the remainders cover 0 to 22 in mixed order. The steps thus run
  // from 389 to 411, which gives the -11 and 11 in the expected rows around a mean of 400.
  for (int k = 0; k < 40; ++k) spread.push_back(400 + (k * 37) % 23 - 11);
  const RowCase cases[] = {
      {"worked example: eleven steps of 400 and one of 410",
       "UTC0",
       1564,
       {100, With(Steps(12, 400), 5, 410), {}},
       "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1;9\r\n"},
      {"local time of the row follows the zone",
       "CET-1CEST,M3.5.0,M10.5.0/3",
       100,
       {0, Steps(11, 400000), {}},
       // Where FILETIME follows the system's zone (UTC), TZ does not move it.
       kFileTimeFollowsPinnedZone
           ? "1;2024-03-05;11:20:30;123; 11;0; 0;133541076301230000; 400000;0;0;0;0;0\r\n"
           : "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; 400000;0;0;0;0;0\r\n"},
      // cnt rises by one, not three; lastFrame - frame0 = cnt + drops = 13.
      {"missing frames divide the step and count as drops",
       "UTC0",
       1564,
       {0, Steps(10, 400000), {{13, kT0 + 10 * 400000 + 1200000}}},
       "1;2024-03-05;10:20:30;123; 11;2; 0;133541076301230000; 400000;0;0;0;0;0\r\n"},
      // The same frame: one step of 800, no drop; an earlier frame at an
      // earlier time: -400.
      {"repeated or earlier frames take the whole time delta",
       "UTC0",
       1564,
       {50, Steps(9, 400), {{59, kT0 + 9 * 400 + 800}, {58, kT0 + 9 * 400 + 400}}},
       "1;2024-03-05;10:20:30;123; 11;0; 50;133541076301230000; 364;-764;436;267;36;436\r\n"},
      // (-4407 + 5) / 11 = -400.2
      {"negative mean truncates toward zero",
       "UTC0",
       1564,
       {0, With(Steps(11, -400), 10, -407), {}},
       "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; -400;-7;0;2;0;0\r\n"},
      {"a row longer than the store keeps exact figures",
       "UTC0",
       16,
       {0, spread, {}},
       "1;2024-03-05;10:20:30;123; 40;0; 0;133541076301230000; 400;-11;11;7;-9;9\r\n"},
      {"a store of none grows with the row",
       "UTC0",
       0,
       {0, spread, {}},
       "1;2024-03-05;10:20:30;123; 40;0; 0;133541076301230000; 400;-11;11;7;-9;9\r\n"},
      {"a negative capacity from a bad rate",
       "UTC0",
       -100,
       {0, spread, {}},
       "1;2024-03-05;10:20:30;123; 40;0; 0;133541076301230000; 400;-11;11;7;-9;9\r\n"},
      // 1000 s without a new frame number: squares beyond 64 bits.
      {"a stall keeps a meaningful dispersion",
       "UTC0",
       1564,
       {0, With(Steps(12, 400000), 11, 10000000000), {}},
       "1;2024-03-05;10:20:30;123; 12;0; 0;133541076301230000; "
       "833700000;-833300000;9166300000;2763743438;-833300000;9166300000\r\n"},
      {"all steps equal and negative",
       "UTC0",
       1564,
       {0, Steps(11, -1), {}},
       "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; 0;-1;-1;1;-1;-1\r\n"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    // All but one of the file names would collide otherwise: every case writes Stat_Cam_1.csv, and
    // a shared directory would gather their rows in one file.
    ScopedTempDir inner;
    PinTimeZone(c.zone);
    StepStats stats;
    stats.OpenStats("Cam 1", c.capacity);
    FeedSteps(stats, c.feed.firstFrame, c.feed.steps);
    for (const auto& [frame, time] : c.feed.thenStamps) stats.AddStep(frame, time);
    ASSERT_TRUE(stats.FlushRow(scratch).has_value());
    // The row is on disk as soon as it is written, header included.
    EXPECT_EQ(ReadFile("Stat_Cam_1.csv"), std::string(kHeader) + c.row);
    // Closing must add nothing: after the flush the next row has a first stamp but no steps.
    stats.CloseStats();
    EXPECT_EQ(ReadFile("Stat_Cam_1.csv"), std::string(kHeader) + c.row);
  }
}

TEST_F(StepStatsTest, TheRowIsAValueTheFileShows) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  // Without stamps there is no row to show, so the result is empty rather than a row of zeros.
  EXPECT_FALSE(stats.RowFigures(scratch).has_value());
  FeedSteps(stats, 100, With(Steps(12, 400), 5, 410));
  const std::optional<StepRow> row = stats.RowFigures(scratch);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->rowNumber, 1);
  EXPECT_EQ(row->cnt, 12);
  EXPECT_EQ(row->drops, 0);
  EXPECT_EQ(row->frame0, 100);
  EXPECT_EQ(row->filetime0.ticks, kT0);
  EXPECT_EQ(row->mean, 401);
  EXPECT_EQ(row->minStep, -1);
  EXPECT_EQ(row->maxStep, 9);
  EXPECT_EQ(row->disp, 3);
  EXPECT_EQ(row->min10q, -1);
  EXPECT_EQ(row->max10q, 9);
  // Asking changes nothing; writing gives the same value and its text.
  EXPECT_EQ(ReadFile("Stat_Cam.csv"), kHeader);
  // The same row can still be written after RowFigures, which shows that asking did not consume
  // the steps.
  const std::optional<StepRow> written = stats.FlushRow(scratch);
  ASSERT_TRUE(written.has_value());
  // The formatted text ends in LF alone, while the file holds CR LF. Code that compares the two
  // must allow for this.
  EXPECT_EQ(FormatStatRow(*written),
            "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1;9\n");
  // The last stamp already opens the next row, but that row has no steps yet.
  EXPECT_FALSE(stats.RowFigures(scratch).has_value());
  stats.CloseStats();
}

// Compares the figures of two rows field by field. A field added to StepRow must be added here
// too, or the round trip below no longer covers it.
bool SameFigures(const StepRow& a, const StepRow& b) {
  return a.rowNumber == b.rowNumber && a.cnt == b.cnt && a.drops == b.drops &&
         a.frame0 == b.frame0 && a.filetime0.ticks == b.filetime0.ticks && a.mean == b.mean &&
         a.minStep == b.minStep && a.maxStep == b.maxStep && a.disp == b.disp &&
         a.min10q == b.min10q && a.max10q == b.max10q;
}

TEST_F(StepStatsTest, ARowWrittenReadsBackAsTheSameFigures) {
  // The rows test the text form, not the arithmetic, so their figures need not fit together: the
  // second has a largest step of 0 but an upper quantile of 1. The last one puts the limits of the
  // 32-bit and 64-bit fields through the parser.
  const StepRow rows[] = {
      {1, 12, 0, 100, FileTime{kT0}, 401, -1, 9, 3, -1, 9},
      {7, 1500, 3, -5, FileTime{0}, -400000, -12, 0, 0, -1, 1},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT64_MAX, FileTime{kT0}, INT64_MAX, INT64_MIN, INT64_MAX,
       INT64_MAX, INT64_MIN, INT64_MAX},
  };
  // The printed date and time depend on the zone, but the instant is also in the filetime0 column,
  // so reading back must give the same ticks in either zone.
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    PinTimeZone(zone);
    for (const StepRow& row : rows) {
      std::string text = FormatStatRow(row);
      SCOPED_TRACE(text);
      ASSERT_EQ(text.back(), '\n');
      // ParseStatRow takes a line without its LF, as a line reader would hand it over.
      text.pop_back();
      StepRow read;
      ASSERT_TRUE(ParseStatRow(text, &read));
      EXPECT_TRUE(SameFigures(read, row));
      EXPECT_TRUE(ParseStatRow(text + "\r", &read));  // a CR left before the LF is read over
    }
  }
}

TEST_F(StepStatsTest, LinesOfAnotherFormAreNoRows) {
  // A well-formed row; most of the bad lines below are this one with a single defect, so a
  // rejection can be traced to that defect.
  const std::string row =
      "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1;9";
  const std::string notRows[] = {
      "",
      std::string(kHeader).substr(0, sizeof kHeader - 3),
      row.substr(0, row.size() - 2) + ";",  // cut short
      row + ";",                            // a field more
      "x" + row,
      "1;2024-03-05;10:20:30;123; 12;0; 100;1335410763012300x0; 401;-1;9;3;-1;9",
      "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1",
      std::string(600, '1'),
  };
  // The 77 is a marker: a line that is refused must leave the caller's row unchanged, even when
  // its first fields could be read.
  StepRow untouched;
  untouched.cnt = 77;
  for (const std::string& line : notRows) {
    SCOPED_TRACE(line);
    StepRow read = untouched;
    EXPECT_FALSE(ParseStatRow(line, &read));
    EXPECT_EQ(read.cnt, 77);
  }
  // The header is recognised only without its line end, whereas a row may keep its CR.
  EXPECT_TRUE(IsStatHeader(std::string(kHeader).substr(0, sizeof kHeader - 3)));
  EXPECT_FALSE(IsStatHeader(kHeader));  // with its line end
  EXPECT_FALSE(IsStatHeader(row));
}

TEST_F(StepStatsTest, ShortPeriodCarriesIntoTheNextRowAndRowsShareAStamp) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  std::vector<int64_t> steps(15, 400);
  // The one longer step makes the first row differ from the second: the sum is 6020, so the mean
  // is (6020 + 7) / 15 = 401 and the largest offset 420 - 401 = 19.
  steps[14] = 420;
  int64_t time = kT0;
  int64_t frame = 7;
  stats.AddStep(frame, time);
  for (size_t k = 0; k < steps.size(); ++k) {
    time += steps[k];
    stats.AddStep(++frame, time);
    // At k = 9 the tenth step has just been added, one short of a row. A refused flush must keep
    // these steps, or the first row could not show 15.
    if (k == 9) {
      EXPECT_FALSE(stats.FlushRow(scratch));  // 10 steps: the row goes on
    }
  }
  // Frames 7 to 22 make up this row. The second one starts at kT0 + 6020, the time of frame 22, so
  // no step between rows is lost.
  stats.FlushRow(scratch);
  // The next row begins at the last stamp of the first one (frame 22).
  for (int k = 0; k < 11; ++k) {
    time += 400;
    stats.AddStep(++frame, time);
  }
  stats.FlushRow(scratch);
  // At the close a row of 10 steps is not written.
  for (int k = 0; k < 10; ++k) {
    time += 400;
    stats.AddStep(++frame, time);
  }
  // Ten steps are too few here as well, and CloseStats does not force them out, so the file ends
  // with two rows.
  stats.FlushRow(scratch);
  stats.CloseStats();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123; 15;0; 7;133541076301230000; 401;-1;19;5;-1;19\r\n"
                "2;2024-03-05;10:20:30;123; 11;0; 22;133541076301236020; 400;0;0;0;0;0\r\n");
}

TEST_F(StepStatsTest, NothingHappensWithoutAFile) {
  StepStats stats;
  // Twenty steps would be enough for a row, so only the missing file can keep it from being
  // written. The second half repeats this after the close.
  FeedSteps(stats, 0, std::vector<int64_t>(20, 400));
  stats.FlushRow(scratch);
  stats.OpenStats("Cam", 1564);
  stats.CloseStats();
  FeedSteps(stats, 0, std::vector<int64_t>(20, 400));
  stats.FlushRow(scratch);
  EXPECT_EQ(ReadFile("Stat_Cam.csv"), kHeader);
}

TEST_F(StepStatsTest, ANewRunAppendsAHeaderAndNumbersRowsFromOne) {
  // Both runs use the same directory and name but a new StepStats, so the file is carried over
  // while the row number is not.
  for (int run = 0; run < 2; ++run) {
    StepStats stats;
    stats.OpenStats("Cam", 1564);
    FeedSteps(stats, 0, std::vector<int64_t>(11, 400));
    stats.FlushRow(scratch);
    stats.CloseStats();
  }
  const std::string row =
      "1;2024-03-05;10:20:30;123; 11;0; 0;133541076301230000; 400;0;0;0;0;0\r\n";
  EXPECT_EQ(ReadFile("Stat_Cam.csv"), kHeader + row + kHeader + row);
}

TEST_F(StepStatsTest, NamesDifferingInBlanksAndUnderscoresShareOneFile) {
  StepStats first;
  first.OpenStats("Cam A", 1564);
  StepStats second;
  testing::internal::CaptureStderr();
  // The blank in the first name becomes an underscore, so both names lead to Stat_Cam_A.csv. The
  // first object must still be open at this point for the clash to arise.
  second.OpenStats("Cam_A", 1564);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Devices share the name 'Cam_A' in file names: only the first one's files are "
            "written\n");
  // The second record stays idle; the first writes as usual.
  FeedSteps(second, 0, std::vector<int64_t>(11, 500));
  // Its steps of 500 differ from the 400 of the first object, so a row written by the wrong one
  // would show in the mean.
  second.FlushRow(scratch);
  second.CloseStats();
  FeedSteps(first, 0, std::vector<int64_t>(11, 400));
  first.FlushRow(scratch);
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

// The figures of long rows, whatever the order and spread of their steps,
// are those of a sorted row, from short rows to rows longer than a minute
// at 1,000 fps.
TEST_F(StepStatsTest, FiguresOfLongRowsMatchASortedRow) {
  struct Pattern {
    const char* what;
    // Lambdas that capture nothing convert to plain function pointers, so a pattern depends on k
    // alone and gives the same steps on each run.
    int64_t (*step)(int64_t k);
  };
  const Pattern patterns[] = {
      {"jittered", [](int64_t k) { return 41667 + (k * 2654435761) % 97 - 48; }},
      {"scattered", [](int64_t k) { return 41667 + (k * 7919) % 1201 - 600; }},
      {"rising", [](int64_t k) { return 41000 + k; }},
      {"falling", [](int64_t k) { return 60000 - 3 * k; }},
      {"even with rare outliers",
       [](int64_t k) -> int64_t { return k % 97 == 5   ? 30000
                                         : k % 89 == 7 ? 90000
                                                       : 41667; }},
      {"even with a late frame now and then",
       [](int64_t k) -> int64_t { return k % 101 == 0 ? 46667 : 41667; }},
      {"two levels", [](int64_t k) -> int64_t { return k % 3 == 0 ? 83333 : 41667; }},
      {"negative and positive", [](int64_t k) -> int64_t { return k % 7 == 0 ? -300 : 250; }},
  };
  // 11 is the shortest row given out. Both 11 and 19 have a tenth of 1, while the longer rows have
  // quantiles well inside the sorted steps.
  for (int32_t count : {11, 19, 1100, 14464, 65536}) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(std::string(p.what) + " " + std::to_string(count));
      ScopedTempDir inner;
      std::vector<int64_t> steps;
      int64_t sum = 0;
      for (int64_t k = 0; k < count; ++k) {
        steps.push_back(p.step(k));
        sum += steps.back();
      }
      StepStats stats;
      // Room for 14,528 steps: the row of 14,464 fits, the one of 65,536 has to outgrow it.
      stats.OpenStats("Cam", 14464 + 64);
      FeedSteps(stats, 0, steps);
      const std::optional<StepRow> row = stats.RowFigures(scratch);
      stats.CloseStats();
      ASSERT_TRUE(row.has_value());

      // Adding half the count rounds a positive mean to the nearest whole number. The division
      // cuts toward zero, so a negative mean, as in the long falling row, is rounded differently.
      const int64_t mean = (sum + count / 2) / count;
      // 64 bits are enough here: offsets stay below 100,000, so 65,536 squares sum to less than
      // 10^15.
      int64_t squares = 0;
      for (int64_t step : steps) squares += (step - mean) * (step - mean);
      std::sort(steps.begin(), steps.end());
      // A tenth of the steps, but at least one. For 1,100 steps l is 110, so the lower quantile is
      // sorted index 110 and the upper one index 990; for 19 steps they are indexes 1 and 18, the
      // latter being the largest step.
      const size_t l = std::max<size_t>(1, static_cast<size_t>(count / 10));
      EXPECT_EQ(row->mean, mean);
      EXPECT_EQ(row->minStep, steps.front() - mean);
      EXPECT_EQ(row->maxStep, steps.back() - mean);
      // The division is done in whole numbers before the root, and 0.499 is added before the cut.
      // Changing either order can move the result by one.
      EXPECT_EQ(row->disp, static_cast<int64_t>(std::sqrt(double(squares / count)) + 0.499));
      EXPECT_EQ(row->min10q, steps[l] - mean);
      EXPECT_EQ(row->max10q, steps[static_cast<size_t>(count) - l] - mean);
    }
  }
}

// The figures of a row computed the plain way: a sort, and squares summed
// in 128 bits, saturating as the row's own figures do.
StepRow SortedFigures(std::vector<int64_t> steps) {
  // Needs at least two steps: n is a divisor, and l is at least 1, so index 1 must exist.
  const int64_t n = static_cast<int64_t>(steps.size());
  // A few steps near INT64_MAX would overflow a 64-bit sum. The mean itself lies between the
  // smallest and largest step, so it fits in 64 bits again.
  __int128 sum = 0;
  for (int64_t step : steps) sum += step;
  const int64_t mean = static_cast<int64_t>((sum + n / 2) / n);
  unsigned __int128 squares = 0;
  for (int64_t step : steps) {
    const __int128 d = __int128{step} - mean;
    // An offset can reach nearly 2^64, so the sign is dropped in 128 bits; its square still fits
    // in the unsigned type.
    const unsigned __int128 magnitude = static_cast<unsigned __int128>(d < 0 ? -d : d);
    const unsigned __int128 sq = magnitude * magnitude;
    // An unsigned sum that comes out smaller than before has wrapped, and is then held at the
    // largest value. It stays there: adding any further nonzero square wraps again.
    squares = squares + sq < squares ? ~static_cast<unsigned __int128>(0) : squares + sq;
  }
  std::sort(steps.begin(), steps.end());
  // Offsets from the mean may leave the 64-bit range. With the 64-bit extremes at 11 steps the
  // mean is 1, so INT64_MIN - 1 is held at INT64_MIN.
  const auto clamp = [](__int128 v) {
    return static_cast<int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
  };
  const size_t l = std::max<size_t>(1, steps.size() / 10);
  const double root = std::sqrt(static_cast<double>(squares / static_cast<uint64_t>(n))) + 0.499;
  StepRow row;
  row.mean = mean;
  row.minStep = clamp(__int128{steps.front()} - mean);
  row.maxStep = clamp(__int128{steps.back()} - mean);
  // Converting a double of 2^63 or more to int64_t is undefined, so the limit is tested before the
  // cast.
  row.disp = root >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(root);
  row.min10q = clamp(__int128{steps[l]} - mean);
  row.max10q = clamp(__int128{steps[steps.size() - l]} - mean);
  // Only the figures drawn from the steps are filled in; the row number, counts and first stamp
  // are not, and must not be compared.
  return row;
}

// Rows of every shape, the adversarial included, against a sorted copy: the
// counting by value and the selection must both give a sort's figures.
TEST_F(StepStatsTest, FiguresOfEveryRowShapeMatchASort) {
  struct Shape {
    const char* what;
    // Shapes also get the row length n, so they can place values at exact ranks or at the
    // positions of evenly spaced probes.
    int64_t (*step)(int64_t k, int64_t n);
  };
  const Shape shapes[] = {
      {"jittered by up to 1 ms",
       [](int64_t k, int64_t) { return 41667 + (k * 7919) % 10007 - (k * 104729) % 10007; }},
      {"even with late frames",
       [](int64_t k, int64_t) -> int64_t { return 41667 + (k % 101 == 0 ? 5000 : 0); }},
      {"heavy-tailed",
       [](int64_t k, int64_t) -> int64_t { return 41667 + 100000000 / ((k * 7919) % 100003 + 1); }},
      // The sample's span then starts at the smallest step, and the lower
      // quantile is in its first bucket; or the span is clamped on both sides.
      {"heavy-tailed, a tenth of the steps at the smallest",
       [](int64_t k, int64_t) -> int64_t {
         // At 14,464 steps 1,447 hold the smallest value and l is 1,446, so the lower quantile is
         // that value itself. At 1,440 steps there are 144 and l is 144, so it is the next value
         // up.
         return k % 10 == 0 ? 41667 : 41668 + 100000000 / ((k * 7919) % 100003 + 1);
       }},
      {"outliers of seconds either side where a sample does not look",
       [](int64_t k, int64_t) -> int64_t {
         return k % 113 == 60 ? 1000000000 + k : k % 113 == 61 ? -1000000000 - k : 41667 + k % 89;
       }},
      // Sixteen evenly spaced steps tell whether the quantiles lie close to
      // the smallest: they do, or (at 1,440 steps) most steps lie far above
      // and the probes miss them all.
      {"a bulk and rare outliers above",
       [](int64_t k, int64_t) -> int64_t {
         return 41667 + (k * 7919) % 1000 + (k % 50 == 7 ? 1000000000 + k : 0);
       }},
      {"most steps far above where the probes do not look",
       [](int64_t k, int64_t) -> int64_t {
         // At 1,440 steps, 16 even probes are 90 apart and land on just these low steps, while the
         // other 1,424 lie about a million higher.
         return k % 90 == 0 ? 41667 + k % 7 : 1041667 + (k * 7919) % 1000;
       }},
      {"two values at random",
       [](int64_t k, int64_t) -> int64_t { return (k * 2654435761) % 10 < 3 ? 83334 : 41667; }},
      {"two adjacent values", [](int64_t k, int64_t) -> int64_t { return (k * 7) % 5 < 2; }},
      {"two values, exactly a tenth of them the smaller",
       [](int64_t k, int64_t n) -> int64_t {
         // Exactly l steps are 100, so sorted index l is the first 900. With 50 steps, indexes 0
         // to 4 hold 100 and index 5 holds 900; a rank off by one would give 100.
         return k < std::max<int64_t>(1, n / 10) ? 100 : 900;
       }},
      {"two values, then others",
       [](int64_t k, int64_t n) -> int64_t {
         // The first 64 steps and the last show just 100 and 900, so a look at the start suggests
         // two values. Rows of up to 50 steps really have no others.
         return k < 64 || k == n - 1 ? (k % 2 ? 100 : 900) : 100 + (k * 13) % 800;
       }},
      {"one value and a sparse spread",
       [](int64_t k, int64_t) -> int64_t { return k % 10 == 0 ? (k * 7919) % 1000003 : 41667; }},
      {"spread just under twice the length",
       [](int64_t k, int64_t n) { return 1000 + (k * 7919) % (2 * n - 1); }},
      {"spread just over twice the length",
       [](int64_t k, int64_t n) { return 1000 + (k * 7919) % (2 * n + 3); }},
      {"spread just under four times the length",
       [](int64_t k, int64_t n) { return 1000 + (k * 7919) % (4 * n - 1); }},
      {"spread just over four times the length",
       [](int64_t k, int64_t n) { return 1000 + (k * 7919) % (4 * n + 3); }},
      {"two clusters, each spread",
       [](int64_t k, int64_t) -> int64_t {
         return (k * 2654435761) % 10 < 3 ? 83334 + (k * 31) % 701 : 41667 + (k * 17) % 499;
       }},
      // An evenly spaced sample of 256 of 14,464 steps sees only those at
      // k % 113 of 0 and 56.
      {"outliers of seconds where a sample does not look",
       [](int64_t k, int64_t) -> int64_t {
         return k % 113 == 60 ? 1000000000 + k : 41667 + (k * 7919) % 97;
       }},
      {"a low cluster and outliers where a sample does not look",
       [](int64_t k, int64_t) -> int64_t {
         // The low cluster takes 17 of every 113 steps, about 15 percent. In long rows this is
         // more than a tenth, so the lower quantile falls inside it.
         return k % 113 == 60                   ? 1000000000
                : k % 113 >= 30 && k % 113 < 47 ? 1000 + k % 5
                                                : 41667 + (k * 7919) % 97;
       }},
      {"everything in one bucket but two huge outliers",
       [](int64_t k, int64_t n) -> int64_t {
         return k == 0 ? -(int64_t{1} << 50) : k == n - 1 ? int64_t{1} << 50 : 41667 + k % 7;
       }},
      {"many values in one bucket between outliers",
       [](int64_t k, int64_t) -> int64_t {
         return k % 50 == 3   ? int64_t{1} << 40
                : k % 50 == 4 ? -(int64_t{1} << 40)
                              : (k * 37) % 4099;
       }},
      {"a bulk the evenly spaced sample misses",
       [](int64_t k, int64_t n) -> int64_t {
         // At 14,464 steps this picks every 226th one, 64 in all, so an even sample of 64 sees
         // only the huge values. With 50 steps or fewer the condition holds for each k.
         return (k * 64) % n < 64 ? 1000000000 + k : (k * 13) % 1000;
       }},
      // Sixteen evenly spaced steps are taken as probes of shared values.
      {"probes sharing the extremes, the quantiles between them",
       [](int64_t k, int64_t n) -> int64_t {
         // Rounds k * 16 / n up, giving the first probe at or after k; the next line then tests
         // whether that probe is k itself. For n = 1,440, k = 90 gives i = 1 and 1 * 1440 / 16 =
         // 90, a probe, while k = 91 gives i = 2 and 180, not one.
         const int64_t i = (k * 16 + n - 1) / n;
         if (i < 16 && i * n / 16 == k) return k % 2 ? 100 : 5000;
         return 1000 + (k * 7919) % 997;
       }},
      {"a value shared at the lower rank only",
       [](int64_t k, int64_t n) -> int64_t {
         // From 300 steps on, 41667 still holds well over half the row, so the lower rank falls on
         // a shared value and the upper one into the spread from 50000.
         const int64_t i = (k * 16 + n - 1) / n;
         if (i < 16 && i * n / 16 == k && i % 2) return 90000;
         return (k * 2654435761) % 10 < 7 ? 41667 : 50000 + (k * 31) % 7001;
       }},
      {"four values, the probes and the quantiles at the middle two",
       [](int64_t k, int64_t n) -> int64_t {
         const int64_t i = (k * 16 + n - 1) / n;
         if (i < 16 && i * n / 16 == k) return i % 2 ? 900 : 500;
         // 100 and 1300 each stand at one k in forty, far less than a tenth, so they set the
         // extremes but not the quantiles.
         return k % 40 == 0 ? 100 : k % 40 == 39 ? 1300 : k % 40 < 24 ? 500 : 900;
       }},
      {"three values, the probes and the quantiles at the lower two",
       [](int64_t k, int64_t n) -> int64_t {
         const int64_t i = (k * 16 + n - 1) / n;
         if (i < 16 && i * n / 16 == k) return i % 2 ? 900 : 500;
         return k % 10 < 7 ? 500 : k % 10 < 9 ? 900 : 1300;
       }},
      {"two values at the top of the range",
       [](int64_t k, int64_t) -> int64_t { return k % 3 ? INT64_MAX : INT64_MAX - 1; }},
      {"one value at the top of the range, a few below",
       [](int64_t k, int64_t) -> int64_t { return k % 50 == 7 ? INT64_MAX - 5 : INT64_MAX; }},
      {"negative steps", [](int64_t k, int64_t) { return -41667 - (k * 7919) % 3001; }},
      {"steps of both signs far apart",
       [](int64_t k, int64_t) -> int64_t { return k % 3 == 0 ? -5000000000 + k : 7000000 - k; }},
      {"a spread just under 2^31",
       [](int64_t k, int64_t) -> int64_t { return k % 2 ? 0 : (int64_t{1} << 31) - 1 - k; }},
      {"a spread of 2^31 and more",
       [](int64_t k, int64_t) -> int64_t { return k % 2 ? -1 - k : (int64_t{1} << 31) + k; }},
      {"the 64-bit extremes",
       [](int64_t k, int64_t) -> int64_t {
         return k % 3 == 0 ? INT64_MIN : k % 3 == 1 ? INT64_MAX : k;
       }},
  };
  for (int64_t count : {11, 19, 50, 300, 1440, 14464}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(count) + " steps");
      ScopedTempDir inner;
      std::vector<int64_t> steps;
      for (int64_t k = 0; k < count; ++k) steps.push_back(shape.step(k, count));
      StepStats stats;
      // Rows of up to 50 steps fit into this store; those of 300 and more have to grow it.
      stats.OpenStats("Cam", 64);
      // Stamps one frame apart, their times wrapping as the server's do.
      uint64_t time = static_cast<uint64_t>(kT0);
      int64_t frame = 0;
      stats.AddStep(frame, static_cast<int64_t>(time));
      for (int64_t step : steps) {
        // The sum is unsigned because kT0 plus INT64_MAX would overflow a signed one, which is
        // undefined. Modulo 2^64 the difference of two neighbouring times still gives back the
        // exact step.
        time += static_cast<uint64_t>(step);
        stats.AddStep(++frame, static_cast<int64_t>(time));
      }
      const std::optional<StepRow> row = stats.RowFigures(scratch);
      stats.CloseStats();
      ASSERT_TRUE(row.has_value());
      const StepRow expected = SortedFigures(steps);
      EXPECT_EQ(row->mean, expected.mean);
      EXPECT_EQ(row->minStep, expected.minStep);
      EXPECT_EQ(row->maxStep, expected.maxStep);
      EXPECT_EQ(row->disp, expected.disp);
      EXPECT_EQ(row->min10q, expected.min10q);
      EXPECT_EQ(row->max10q, expected.max10q);
    }
  }
}

TEST_F(StepStatsTest, DropsSaturateAtTheLargest32BitCount) {
  StepStats stats;
  stats.OpenStats("Cam", 1564);
  // Each stamp skips 2^40 - 1 frames, so the first step alone exceeds a 32-bit count. The time
  // grows by four per frame, which keeps the mean at 4 while the drops stay at 2147483647.
  constexpr int64_t kJump = int64_t{1} << 40;
  int64_t frame = 0;
  int64_t time = kT0;
  stats.AddStep(frame, time);
  for (int k = 0; k < 11; ++k) {
    frame += kJump;
    time += kJump * 4;
    stats.AddStep(frame, time);
  }
  stats.FlushRow(scratch);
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
    // Multiplying by 5 modulo 6 walks the times backwards, 0, 5, 4, 3, 2, 1, while the frames go
    // forwards, so extremes of both meet in different pairs. The 24 stamps give 23 steps, enough
    // for a row.
    stats.AddStep(values[k % 6], values[(k * 5) % 6]);
  }
  stats.FlushRow(scratch);
  stats.CloseStats();
  const std::string text = ReadFile("Stat_Cam.csv");
  // Searching backwards from position 0 can match only there, so this asks whether the text starts
  // with the header. Just the presence of row 1 is checked after it, not its figures.
  EXPECT_EQ(text.rfind(kHeader, 0), 0u);
  EXPECT_NE(text.find("\r\n1;"), std::string::npos);
}

}  // namespace
