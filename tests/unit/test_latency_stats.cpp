/*
 * Feeds LatencyStats frames with arrival and capture times, flushes them into rows, and checks
 * both the returned figures and the CSV text. A delay is arrival minus capture, in 100 ns units,
 * and each flush reduces the delays since the previous one to ranks plus a clock offset. The
 * fixture pins the zone to UTC, since rows print local date and time. The later tests check that a
 * formatted row parses back to the same text, at the limits of int64_t too.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/latency_stats.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kHeader[] =
    "#;date;time;ms;captured;min_ms;median_ms;p90_ms;max_ms;offset_ms;against\r\n";

// 2024-03-05 10:20:30.123 UTC.
constexpr int64_t kT0 = 133541076301230000;
constexpr int64_t kMs = 10000;

// Rows from here differ only in their number, so their lines share "2024-03-05;10:20:30;123".
StepRow StatRow(int32_t number) {
  StepRow row;
  row.rowNumber = number;
  row.filetime0 = FileTime{kT0};
  return row;
}

class LatencyStatsTest : public testing::Test {
 protected:
  void SetUp() override { PinTimeZone("UTC0"); }

  ScopedTempDir dir;
  QuantileScratch scratch;
};

// For the delays 1 to 10 the median is at index 4, value 5, and the 90 % figure at index ceil(9) -
// 1 = 8, value 9.
struct RowCase {
  const char* what;
  std::vector<int64_t> delays;  // 100 ns, in arrival order
  int64_t min, median, p90, max;
};

// Nearest ranks: median (n - 1) / 2, 90 % ceil(0.9 n) - 1 of the sorted delays.
const RowCase kRowCases[] = {
    {"one frame", {7}, 7, 7, 7, 7},
    {"two frames", {9, 3}, 3, 3, 9, 9},
    {"three frames", {5, 1, 3}, 1, 3, 5, 5},
    {"ten frames", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1, 5, 9, 10},
    {"eleven frames", {11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6}, 1, 6, 10, 11},
    {"negative delays: the sender's clock ahead", {-50, -20, -30}, -50, -30, -20, -20},
    {"a hundred frames, one very late",
     [] {
       // With 100 delays the 90 % figure is at index 89, still 200 ms, so the one late frame shows
       // only in the maximum.
       std::vector<int64_t> d(99, 200 * kMs);
       d.push_back(5000 * kMs);
       return d;
     }(),
     200 * kMs, 200 * kMs, 200 * kMs, 5000 * kMs},
};

TEST_F(LatencyStatsTest, RowFiguresAreTheNearestRanks) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.what);
    LatencyStats stats;
    stats.Enable("Cam", 4);  // small, so that the store grows
    // The arrival is fixed and the capture time is derived from it, so a negative delay puts the
    // capture after the arrival.
    for (int64_t delay : c.delays) stats.AddFrame(kT0 + 1000 * kMs, kT0 + 1000 * kMs - delay);
    const std::optional<LatencyRow> row = stats.FlushRow(StatRow(1), std::nullopt, scratch);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->captured, static_cast<int32_t>(c.delays.size()));
    EXPECT_EQ(row->minDelay, c.min);
    EXPECT_EQ(row->medianDelay, c.median);
    EXPECT_EQ(row->p90Delay, c.p90);
    EXPECT_EQ(row->maxDelay, c.max);
    // Without a time source the offset is just the negated smallest delay.
    EXPECT_EQ(row->offset, -c.min);
    EXPECT_EQ(row->against, OffsetReference::kSystem);
    stats.Close();
    // The cases share one camera name and an existing file is appended to, so each must start
    // without it.
    std::filesystem::remove("Latency_Cam.csv");
  }
}

TEST_F(LatencyStatsTest, FileIsMadeAtTheFirstRowWithACaptureTime) {
  LatencyStats idle;
  idle.AddFrame(kT0, kT0 - 5 * kMs);  // not enabled: not counted
  EXPECT_FALSE(idle.FlushRow(StatRow(1), std::nullopt, scratch));

  LatencyStats stats;
  stats.Enable("Cam One", 16);
  stats.AddFrame(kT0, 0);  // no capture time
  EXPECT_FALSE(stats.FlushRow(StatRow(1), std::nullopt, scratch));
  EXPECT_FALSE(std::filesystem::exists("Latency_Cam_One.csv"));

  // Offset against the time source: 2.5 ms ahead of the system clock.
  stats.AddFrame(kT0, kT0 - 12 * kMs);
  // Delays of 12 and 10 ms: the median is at index 0 (10 ms), the 90 % figure at index 1 (12 ms),
  // and the offset is -10 - 2.5 = -12.5 ms.
  stats.AddFrame(kT0 + 40 * kMs, kT0 + 40 * kMs - 10 * kMs);
  ASSERT_TRUE(stats.FlushRow(StatRow(2), 25000, scratch));
  // No capture time in a row: said, the file goes on.
  stats.AddFrame(kT0, 0);
  const std::optional<LatencyRow> empty = stats.FlushRow(StatRow(3), 25000, scratch);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->captured, 0);
  stats.Close();
  EXPECT_EQ(ReadFile("Latency_Cam_One.csv"),
            std::string(kHeader) +
                "2;2024-03-05;10:20:30;123;2;10.0000;10.0000;12.0000;12.0000;-12.5000;NTP\r\n"
                "3;2024-03-05;10:20:30;123;0;;;;;;\r\n");

  // A new run appends under a header of its own.
  LatencyStats again;
  again.Enable("Cam One", 16);
  again.AddFrame(kT0, kT0 + 1);  // a capture time after the arrival
  again.FlushRow(StatRow(1), std::nullopt, scratch);
  again.Close();
  const std::string text = ReadFile("Latency_Cam_One.csv");
  // The last header starts the second run, so the comparison covers that run's lines to the end of
  // the file.
  EXPECT_EQ(text.substr(text.rfind(kHeader)),
            std::string(kHeader) +
                "1;2024-03-05;10:20:30;123;1;-0.0001;-0.0001;-0.0001;"
                "-0.0001;0.0001;sys_time\r\n");
}

TEST_F(LatencyStatsTest, DelaysOfAnyTwoTimesSaturate) {
  LatencyStats stats;
  stats.Enable("Cam", 16);
  // Both differences overflow int64_t, one upwards and one downwards, and must stop at the limits
  // instead of wrapping.
  stats.AddFrame(INT64_MAX, INT64_MIN);
  stats.AddFrame(INT64_MIN, INT64_MAX);
  const std::optional<LatencyRow> row = stats.FlushRow(StatRow(1), INT64_MIN, scratch);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->minDelay, INT64_MIN);
  EXPECT_EQ(row->maxDelay, INT64_MAX);
  EXPECT_EQ(row->offset, INT64_MAX);  // -INT64_MIN - INT64_MIN, saturated
  stats.Close();
  // What the file holds reads back as written.
  const std::string text = ReadFile("Latency_Cam.csv");
  // sizeof counts the terminating null: sizeof - 1 skips the header with its line end, and the
  // length leaves out the row's own "\r\n".
  const std::string line = text.substr(sizeof kHeader - 1, text.size() - sizeof kHeader - 1);
  LatencyRow back;
  ASSERT_TRUE(ParseLatencyRow(line, &back)) << line;
  // The printed time stops at milliseconds, so the full file time is copied over before formatting
  // again.
  back.filetime0 = row->filetime0;
  EXPECT_EQ(FormatLatencyRow(back), FormatLatencyRow(*row));
}

TEST_F(LatencyStatsTest, RowsReadBackAsWritten) {
  LatencyRow row;
  row.rowNumber = 12;
  row.filetime0 = FileTime{kT0};
  row.captured = 250;
  row.minDelay = -3;
  row.medianDelay = 123456;
  row.p90Delay = 400000;
  row.maxDelay = 1234567890123;
  row.offset = -20000000;
  std::string text = FormatLatencyRow(row);
  EXPECT_EQ(text,
            "12;2024-03-05;10:20:30;123;250;-0.0003;12.3456;40.0000;123456789.0123;"
            "-2000.0000;NTP\n");
  // The formatter ends the row with "\n", but the parser takes a line without its end.
  text.pop_back();
  LatencyRow back;
  ASSERT_TRUE(ParseLatencyRow(text, &back));
  back.filetime0 = row.filetime0;
  EXPECT_EQ(FormatLatencyRow(back), text + "\n");
  // A count of zero goes with six empty fields.
  EXPECT_TRUE(ParseLatencyRow("1;2024-03-05;10:20:30;123;0;;;;;;", &back));
  // Refused in turn: text in the last field of an empty row, a count of one without figures, a
  // figure without four decimals, a reference in lower case, a negative count.
  for (const char* bad : {"1;2024-03-05;10:20:30;123;0;;;;;;x", "1;2024-03-05;10:20:30;123;1;;;;;;",
                          "1;2024-03-05;10:20:30;123;1;1.0;1.0000;1.0000;1.0000;1.0000;NTP",
                          "1;2024-03-05;10:20:30;123;1;1.0000;1.0000;1.0000;1.0000;1.0000;ntp",
                          "1;2024-03-05;10:20:30;123;-1;;;;;;"}) {
    EXPECT_FALSE(ParseLatencyRow(bad, &back)) << bad;
  }
  // Drops the terminating null and "\r\n", three characters.
  EXPECT_TRUE(IsLatencyHeader(std::string(kHeader, sizeof kHeader - 3)));
}

}  // namespace
