// The report page's chart data, from hand-made run folders: what a point
// stands for keeps its extremes, runs in one file get a time line each,
// and rounding of the files' last digit gets no axis of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "report/report_page.h"
#include "report/run_summary.h"
#include "tests/support/test_support.h"

namespace {

std::string TimeText(int64_t msOfDay) {
  msOfDay %= kMsPerDay;
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(msOfDay / 3'600'000),
                static_cast<int>(msOfDay / 60'000 % 60), static_cast<int>(msOfDay / 1000 % 60),
                static_cast<int>(msOfDay % 1000));
  return text;
}

// "times.csv" rows of one run, one a second from `startMs` (time of day),
// the time source `offsetMs(row)` ahead of the system time.
template <typename Offset>
std::string TimesRun(int64_t startMs, int rows, Offset offsetMs) {
  std::string text = "GetTickCount;steady;sys_time;  NTP;\r\n";
  for (int i = 0; i < rows; ++i) {
    const int64_t at = int64_t{i} * 1000;
    text += std::to_string(at) + ";" + std::to_string(at) + ";" + TimeText(startMs + at) + "; " +
            TimeText(startMs + at + offsetMs(i)) + ";\r\n";
  }
  return text;
}

std::string Page(const std::string& dir) { return ReportPage(ReadRun(dir), ""); }

class ReportPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
  }
  ScopedTempDir dir;
};

TEST_F(ReportPageTest, APointKeepsTheExtremesOfTheRowsItStandsFor) {
  // 6,000 rows: four to a point. One row of the time source 105 ms ahead
  // among rows 25 ms ahead: the point's mean is 45 ms, its band reaches 105.
  Write("times.csv", TimesRun(8 * 3'600'000, 6000, [](int i) { return i == 2001 ? 105 : 25; }));
  const std::string page = Page(dir.path());
  EXPECT_NE(page.find(",[25,45,105],"), std::string::npos);
  EXPECT_EQ(page.find(",[105,105,105],"), std::string::npos);
}

TEST_F(ReportPageTest, RunsInOneFileGetATimeLineEach) {
  // Two runs of a minute, an hour apart: each chart spans its own minute.
  Write("times.csv", TimesRun(8 * 3'600'000, 61, [](int) { return 25; }) +
                         TimesRun(9 * 3'600'000, 61, [](int) { return 25; }));
  const std::string page = Page(dir.path());
  const std::regex extent(R"re("start":(-?\d+),"end":(-?\d+))re");
  std::vector<std::pair<long long, long long>> runs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), extent);
       it != std::sregex_iterator(); ++it) {
    runs.push_back({std::stoll((*it)[1].str()), std::stoll((*it)[2].str())});
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], std::make_pair(8LL * 3'600'000, 8LL * 3'600'000 + 60'000));
  EXPECT_EQ(runs[1], std::make_pair(9LL * 3'600'000, 9LL * 3'600'000 + 60'000));
}

TEST_F(ReportPageTest, RoundingOfTheLastDigitGetsNoAxisOfItsOwn) {
  // Steps alternating between 33.3333 and 33.3334 ms, and a time source
  // 1 ms either side: the axes span 10 units of the files.
  const std::string gold = ReadFile(std::string(GOLD_RUN_DIR) + "/Stat_Cam_A.csv");
  std::string stat = gold.substr(0, gold.find('\n') + 1);
  const int64_t start = 133541565000000000;  // 2024-03-05 23:55:00 UTC
  for (int i = 0; i < 60; ++i) {
    StepRow row;
    row.rowNumber = i + 1;
    row.cnt = 30;
    row.frame0 = 30 * i;
    row.filetime0 = FileTime{start + int64_t{i} * 10'000'000};
    row.mean = 333333 + i % 2;
    stat += FormatStatRow(row);
  }
  Write("Stat_Cam_A.csv", stat);
  Write("times.csv", TimesRun(23 * 3'600'000 + 55 * 60'000, 60, [](int i) { return i % 2; }));
  const std::string page = Page(dir.path());
  const std::regex range(R"re("range":\[([-0-9.e]+),([-0-9.e]+)\])re");
  std::vector<double> spans;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), range);
       it != std::sregex_iterator(); ++it) {
    spans.push_back(std::stod((*it)[2].str()) - std::stod((*it)[1].str()));
  }
  ASSERT_EQ(spans.size(), 2u);  // the clocks, then the steps
  EXPECT_NEAR(spans[0], 10, 1e-9);
  EXPECT_NEAR(spans[1], 0.001, 1e-9);
}

// A device's steps over `rows` rows of a second at 25 fps, `mean(i)` and
// `longest(i)` (ms) for row i, as a Stat file.
template <typename Mean, typename Longest>
std::string StatRun(int rows, Mean mean, Longest longest) {
  const std::string gold = ReadFile(std::string(GOLD_RUN_DIR) + "/Stat_Cam_A.csv");
  std::string stat = gold.substr(0, gold.find('\n') + 1);
  const int64_t start = 133541076000000000;  // 2024-03-05 10:20:00 UTC
  for (int i = 0; i < rows; ++i) {
    StepRow row;
    row.rowNumber = i + 1;
    row.cnt = 25;
    row.frame0 = 25 * i;
    row.filetime0 = FileTime{start + int64_t{i} * 10'000'000};
    row.mean = std::llround(mean(i) * 1e4);
    row.minStep = -1500;
    row.maxStep = std::llround(longest(i) * 1e4) - row.mean;
    row.min10q = -900;
    row.max10q = 900;
    stat += FormatStatRow(row);
  }
  return stat;
}

TEST_F(ReportPageTest, TheValueAxisFollowsTheBulkOfTheRowsAndMarksTheRest) {
  const struct {
    const char* what;
    int rows;
    std::function<double(int)> mean, longest;
    double low, high;  // the axis, when the bulk sets it (else the library's)
    std::string outliers;
  } cases[] = {
      {"quiet", 600, [](int) { return 40.0; }, [](int) { return 40.15; }, NAN, NAN, "[]"},
      // A 40 s pause: one row's longest step, marked at the top; the bulk
      // fills half the axis.
      {"a pause", 600, [](int) { return 40.0; }, [](int i) { return i == 300 ? 40'000.0 : 40.15; },
       39.7, 40.3, R"([{"x":1709634300000,"value":40000}])"},
      // Two periods in 2 % of the rows (a frame lost now and then) are the bulk.
      {"drops", 600, [](int) { return 40.0; }, [](int i) { return i % 50 ? 40.15 : 80.0; }, NAN,
       NAN, "[]"},
      // Half the run at 25 fps, half at 50: both are the bulk.
      {"rate change", 600, [](int i) { return i < 300 ? 40.0 : 20.0; },
       [](int i) { return i < 300 ? 40.15 : 20.15; }, NAN, NAN, "[]"},
      // A short run: its one extreme row still is no part of the bulk; of
      // fewer than 10 rows nothing can tell.
      {"a pause in 12 rows", 12, [](int) { return 40.0; },
       [](int i) { return i == 6 ? 40'000.0 : 40.15; }, 39.7, 40.3,
       R"([{"x":1709634006000,"value":40000}])"},
      {"a pause in 9 rows", 9, [](int) { return 40.0; },
       [](int i) { return i == 6 ? 40'000.0 : 40.15; }, NAN, NAN, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Stat_Cam_A.csv", StatRun(c.rows, c.mean, c.longest));
    const std::string page = Page(dir.path());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page, m,
        std::regex(R"re("range":(null|\[([-0-9.e]+),([-0-9.e]+)\]),"outliers":(\[[^\]]*\]))re")));
    EXPECT_EQ(m[4].str(), c.outliers);
    if (std::isnan(c.low)) {
      EXPECT_EQ(m[1].str(), "null");
    } else {
      ASSERT_NE(m[1].str(), "null");
      EXPECT_NEAR(std::stod(m[2].str()), c.low, 1e-6);
      EXPECT_NEAR(std::stod(m[3].str()), c.high, 1e-6);
    }
  }
}

// A step-over window grows as long as steps keep deviating: the page keeps
// its first steps and says so, and still finds the farthest step past them.
TEST_F(ReportPageTest, ALongStepOverWindowIsCutAndSaysSo) {
  const std::string header =
      "#;frame;time;perf;2024-03-05_10:20:30.123;-----------------------\r\n";
  std::string text = header;
  for (int i = 0; i < 49; ++i) {
    text += std::to_string(i + 1) + ";" + std::to_string(i) + ";" +
            std::to_string(133541076301230000 + int64_t{i} * 400'000) + ";" +
            std::to_string(i * 1000) + ";\r\n";
  }
  text += header;
  int64_t time = 133541076401230000;
  for (int i = 0; i < 3000; ++i) {
    time += i == 2500 ? 2'000'000 : 400'000;  // one step of 200 ms, late in the window
    text += std::to_string(i + 1) + ";" + std::to_string(1000 + i) + ";" + std::to_string(time) +
            ";" + std::to_string(i * 1000) + ";\r\n";
  }
  Write("Time10ms_Cam.csv", text);
  const std::string page = Page(dir.path());
  EXPECT_NE(page.find("(Time10ms_Cam.csv, 2 windows)\",\"nominal\":null,\"pick\":1,"),
            std::string::npos);
  EXPECT_NE(page.find("window 2, line 51, 2024-03-05_10:20:30.123 (largest deviation) (its first "
                      "1500 of 2999 steps)\",\"steps\":[40,"),
            std::string::npos);
}

// The largest magnitude of the values drawn on a run's clock chart.
double LargestClockValue(const std::string& page) {
  const size_t from = page.find("\"kind\":\"clocks\"");
  const size_t to = page.find("\"marks\"", from);
  if (from == std::string::npos || to == std::string::npos) return -1;
  const std::string rows = page.substr(from, to - from);
  const std::regex triple(R"re(\[(-?[0-9.e+]+),(-?[0-9.e+]+),(-?[0-9.e+]+)\])re");
  double largest = 0;
  for (auto it = std::sregex_iterator(rows.begin(), rows.end(), triple);
       it != std::sregex_iterator(); ++it) {
    for (int i = 1; i <= 3; ++i) largest = std::max(largest, std::fabs(std::stod((*it)[i].str())));
  }
  return largest;
}

TEST_F(ReportPageTest, HandMadeFoldersAreDrawnAsTheyHappened) {
  const struct {
    std::string folder;
    std::string expected;     // in the page's data
    bool quietClocks = true;  // no clock line moves by a second
  } cases[] = {
      // A change of the local zone is marked, and bends no clock's line.
      {"zone-forward", R"("zones":[{"x":1711792860000,"size":3600000}])"},
      {"zone-back", R"("zones":[{"x":1711792860000,"size":-3600000}])"},
      // A device that stops: its silence is drawn to the run's end.
      {"device-stops", R"(to the end"})"},
      // Runs an hour apart in one file: each on its own time line.
      {"two-runs", R"("start":1711792800000,"end":1711792889000)"},
      // Rows across midnight, a system time step, figures no run can hold:
      // drawn, or left out, without fault.
      {"midnight", R"("runs":[{)"},
      {"system-step", R"("kind":"jump")", false},
      {"overflow", R"("runs":[)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string page = Page(std::string(REPORT_CASES_DIR) + "/" + c.folder);
    EXPECT_NE(page.find(c.expected), std::string::npos);
    if (c.quietClocks) {
      const double largest = LargestClockValue(page);
      EXPECT_GE(largest, 0);
      EXPECT_LT(largest, 1000);
    }
  }
}

}  // namespace
