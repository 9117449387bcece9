#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/step_capture.h"
#include "tests/support/test_support.h"

namespace {

// 2024-03-05 10:20:30.123 UTC.
constexpr int64_t kT0 = 133541076301230000;
constexpr int64_t kPeriod = 400000;

std::string Header(const std::string& localTime) {
  return "#;frame;time;perf;" + localTime + ";-----------------------\r\n";
}

struct Stamp {
  int64_t frame;
  int64_t time;
  int64_t perf;
};

std::string Line(int number, const Stamp& s) {
  return std::to_string(number) + ";" + std::to_string(s.frame) + ";" + std::to_string(s.time) +
         ";" + std::to_string(s.perf) + ";\r\n";
}

struct BoundaryCase {
  const char* what;
  int64_t nominalPeriod;
  int32_t thresholdMs;
  int64_t firstTime;
  int64_t secondTime;
  std::string expected;  // the whole file after the two stamps
};

TEST(StepCaptureBoundary, DeviationAgainstThreshold) {
  PinTimeZone("UTC0");
  const BoundaryCase cases[] = {
      {"10 ms over", kPeriod, 10, kT0, kT0 + 500000,
       Header("2024-03-05_10:20:30.173") + "1;1;133541076301230000;11;\r\n" +
           "2;2;133541076301730000;22;\r\n"},
      {"9.9999 ms over", kPeriod, 10, kT0, kT0 + 499999, ""},
      {"10 ms under", kPeriod, 10, kT0, kT0 + 300000,
       Header("2024-03-05_10:20:30.153") + "1;1;133541076301230000;11;\r\n" +
           "2;2;133541076301530000;22;\r\n"},
      {"9.9999 ms under", kPeriod, 10, kT0, kT0 + 300001, ""},
      {"one frame missing at 40 ms", kPeriod, 40, kT0, kT0 + 800000,
       Header("2024-03-05_10:20:30.203") + "1;1;133541076301230000;11;\r\n" +
           "2;2;133541076302030000;22;\r\n"},
      {"one frame missing, just short", kPeriod, 40, kT0, kT0 + 799999, ""},
      {"29.97 fps against 33 ms", 330000, 1, kT0, kT0 + 333667, ""},
      {"the largest time", kPeriod, 40, kT0, INT64_MAX,
       Header("30828-09-14_02:48:05.477") + "1;1;133541076301230000;11;\r\n" +
           "2;2;9223372036854775807;22;\r\n"},
      // The deviation is INT64_MIN; a time before 1601 converts to zeros.
      {"the smallest deviation", kPeriod, 40, kT0, INT64_MIN + kPeriod + kT0,
       Header("0-00-00_00:00:00.000") + "1;1;133541076301230000;11;\r\n" +
           "2;2;-9089830960553145808;22;\r\n"},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    StepCapture capture;
    capture.ResetCapture("Cam", c.nominalPeriod);
    capture.ArmCapture(c.thresholdMs);
    capture.AddStamp(1, c.firstTime, 11);
    capture.AddStamp(2, c.secondTime, 22);
    capture.CloseCapture();
    EXPECT_EQ(ReadFile("Time" + std::to_string(c.thresholdMs) + "ms_Cam.csv"), c.expected);
  }
}

class StepCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    PinTimeZone("UTC0");
    capture.ResetCapture("Cam 1", kPeriod);
  }

  // Feeds `count` stamps, the first `firstStep` after the last one fed (or
  // at kT0), the others one period apart.
  void Feed(int count, int64_t firstStep = kPeriod) {
    for (int k = 0; k < count; ++k) {
      const int64_t time = fed.empty() ? kT0 : fed.back().time + (k == 0 ? firstStep : kPeriod);
      const Stamp s{static_cast<int64_t>(fed.size()) + 500, time,
                    7000000 + static_cast<int64_t>(fed.size()) * 13};
      fed.push_back(s);
      capture.AddStamp(s.frame, s.time, s.perf);
    }
  }

  // Lines numbered from `number` for the stamps fed[first .. last].
  std::string Lines(int number, size_t first, size_t last) const {
    std::string text;
    for (size_t i = first; i <= last; ++i) text += Line(number++, fed[i]);
    return text;
  }

  ScopedTempDir dir;
  StepCapture capture;
  std::vector<Stamp> fed;
};

TEST_F(StepCaptureTest, FileNameCarriesThresholdAndNameWithUnderscores) {
  capture.ArmCapture(5);
  EXPECT_EQ(capture.ThresholdMs(), 5);
  capture.CloseCapture();
  EXPECT_EQ(capture.ThresholdMs(), 0);
  EXPECT_TRUE(FileExists("Time5ms_Cam_1.csv"));
  EXPECT_EQ(ReadFile("Time5ms_Cam_1.csv"), "");
}

TEST_F(StepCaptureTest, FirstStampAfterResetIsNeverTested) {
  Feed(3);
  // The slots still hold the old stamps, but count as empty.
  capture.ResetCapture("Cam 1", kPeriod);
  capture.ArmCapture(1);
  Feed(1, 900000000);
  Feed(5);
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time1ms_Cam_1.csv"), "");
}

TEST_F(StepCaptureTest, WindowOpenedByTheFourthStampHoldsWhatIsRemembered) {
  capture.ArmCapture(10);
  Feed(3);
  Feed(1, 500000);  // fed[3]: kT0 + 130 ms
  Feed(23);
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), "");  // not flushed yet
  Feed(1);  // the 24th after the opening stamp completes the window
  const std::string window = Header("2024-03-05_10:20:30.253") + Lines(1, 0, 27);
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), window);  // flushed when complete
  Feed(5);
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), window);
}

TEST_F(StepCaptureTest, ArmingLateFindsTheRingFullAndWritesFortyNineLines) {
  Feed(30);  // checking off: the ring fills all the same
  capture.ArmCapture(10);
  Feed(1, 500000);  // fed[30]: kT0 + 1.21 s
  Feed(30);
  capture.CloseCapture();
  const std::string text = ReadFile("Time10ms_Cam_1.csv");
  EXPECT_EQ(text, Header("2024-03-05_10:20:31.333") + Lines(1, 6, 54));
  EXPECT_NE(text.find("25;530;133541076313330000;7000390;\r\n"), std::string::npos);
}

TEST_F(StepCaptureTest, DeviationInsideAWindowExtendsItWithoutAHeader) {
  capture.ArmCapture(10);
  Feed(30);
  Feed(1, 500000);  // fed[30], line 25
  Feed(9);
  Feed(1, 300000);  // fed[40], line 35
  Feed(30);
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), Header("2024-03-05_10:20:31.333") + Lines(1, 6, 64));
  EXPECT_EQ(capture.WindowsOpened(), 1);  // an extension is no new window
}

TEST_F(StepCaptureTest, WindowRightAfterAnotherWritesTheEarlierStampsAgain) {
  capture.ArmCapture(10);
  Feed(30);
  Feed(1, 500000);  // fed[30] opens; the window ends with fed[54]
  Feed(24);
  Feed(1, 500000);  // fed[55] opens the next one
  Feed(30);
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), Header("2024-03-05_10:20:31.333") + Lines(1, 6, 54) +
                                                Header("2024-03-05_10:20:32.343") +
                                                Lines(1, 31, 79));
  EXPECT_EQ(capture.WindowsOpened(), 2);
}

TEST_F(StepCaptureTest, SwitchingOffEndsTheWindowAndOnAgainAppends) {
  capture.ArmCapture(10);
  Feed(30);
  Feed(1, 500000);  // fed[30]
  Feed(5);
  capture.ArmCapture(0);  // the window ends short, the file is closed
  const std::string first = Header("2024-03-05_10:20:31.333") + Lines(1, 6, 35);
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), first);
  EXPECT_EQ(capture.ThresholdMs(), 0);
  Feed(1, 500000);  // fed[36]: checking is off
  Feed(10);

  capture.ArmCapture(10);  // the same threshold appends to the same file
  Feed(1, 500000);         // fed[47]
  Feed(2);
  capture.ArmCapture(20);  // another threshold, another file
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"),
            first + Header("2024-03-05_10:20:32.033") + Lines(1, 23, 49));
  Feed(1, 200000);  // fed[50]: 20 ms under
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time20ms_Cam_1.csv"), Header("2024-03-05_10:20:32.133") + Lines(1, 26, 50));
  EXPECT_EQ(capture.WindowsOpened(), 3);  // counted across files, not while off
}

TEST_F(StepCaptureTest, AFileThatDoesNotOpenLeavesOnlyThatDeviceOff) {
  StepCapture holder;
  holder.ResetCapture("Cam_1", kPeriod);
  holder.ArmCapture(10);
  StepCapture other;
  other.ResetCapture("Other", kPeriod);

  testing::internal::CaptureStderr();
  capture.ArmCapture(10);
  other.ArmCapture(10);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Devices share the name 'Cam 1' in file names: only the first one's files are "
            "written\n");
  EXPECT_EQ(capture.ThresholdMs(), 0);
  EXPECT_EQ(holder.ThresholdMs(), 10);
  EXPECT_EQ(other.ThresholdMs(), 10);

  Feed(3);
  Feed(1, 500000);  // the ring goes on, nothing is written
  other.AddStamp(1, kT0, 0);
  other.AddStamp(2, kT0 + 500000, 0);
  holder.CloseCapture();
  other.CloseCapture();
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), "");
  EXPECT_EQ(ReadFile("Time10ms_Other.csv"), Header("2024-03-05_10:20:30.173") +
                                                "1;1;133541076301230000;0;\r\n" +
                                                "2;2;133541076301730000;0;\r\n");

  // The next arming tries again and finds the ring as it was.
  capture.ArmCapture(10);
  Feed(1, 500000);  // fed[4]
  capture.CloseCapture();
  EXPECT_EQ(ReadFile("Time10ms_Cam_1.csv"), Header("2024-03-05_10:20:30.303") + Lines(1, 0, 4));
}

}  // namespace
