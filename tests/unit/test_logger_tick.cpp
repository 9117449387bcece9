#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/logger_fixture.h"

namespace {

using Frames = std::vector<int64_t>;

// Frame numbers of the stamp lines of a step-over file, in file order.
Frames CapturedFrames(const std::string& text) {
  Frames frames;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t first = line.find(';');
    frames.push_back(std::stoll(line.substr(first + 1)));
  }
  return frames;
}

// Stamps 100 ms apart per frame: every step deviates from the nominal 40 ms,
// so with capture armed at 1 ms every stamp fed after the first one opens or
// extends a window, and the step-over file lists all fed stamps in order.
std::vector<FrameStamp> Stamps(const Frames& frames) {
  std::vector<FrameStamp> stamps;
  for (int64_t f : frames) stamps.push_back(StampAt(f, f * 100));
  return stamps;
}

struct PollCase {
  const char* what;
  Frames buffer;
  Frames fed;
  const char* lastField;  // the device's field of the next row
  int32_t holds = 0;      // the server holds only this many stamps (0: all)
  bool overrideCount = false;
  int32_t count = 0;
  HRESULT result = S_OK;
};

TEST_F(LoggerTest, PollFeedsOnlyStampsNewerThanTheLastOneOldestFirst) {
  Frames all16;
  for (int64_t f = 7; f <= 22; ++f) all16.push_back(f);
  Frames all24 = all16;
  for (int64_t f = 23; f <= 30; ++f) all24.push_back(f);
  Frames newest16(all24.end() - 16, all24.end());
  const PollCase cases[] = {
      {"older ones before", {5, 6, 7, 8}, {7, 8}, " 14:02:01.800;8;"},
      {"walk stops at an old one", {9, 5, 7, 8}, {7, 8}, " 14:02:01.800;8;"},
      {"newer one behind an old one", {5, 9, 7, 8}, {9, 7, 8}, " 14:02:01.800;8;"},
      {"newest equals last", {5, 6}, {}, " 14:02:01.600;6;"},
      {"numbers restart lower", {1, 2, 3}, {}, " 14:02:01.600;6;"},
      {"all 16 new", all16, all16, " 14:02:03.200;22;"},
      // A full answer that leaves frames out is asked again for the missing ones.
      {"24 new, the server holds them all", all24, all24, " 14:02:04.000;30;"},
      {"24 new, the server holds only 16", all24, newest16, " 14:02:04.000;30;", 16},
      {"count 0", {}, {}, " 14:02:01.600;6;"},
      {"count above the capacity", all16, all16, " 14:02:03.200;22;", 0, true, 1000},
      {"negative count", {7, 8}, {}, " 14:02:01.600;6;", 0, true, -5},
      {"failed call", {7, 8}, {}, " 14:02:01.600;6;", 0, false, 0, E_FAIL},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewServer();
    FakeDevice& cam = server->AddFrameSource(u"Cam");
    // Set-up primes the last stamp with frame 6.
    cam.stamps = {StampAt(6, 600)};
    Start(1000);
    logger->ArmCaptures(1);
    cam.stamps = Stamps(c.buffer);
    cam.holds = c.holds;
    if (c.buffer == Frames{5, 6}) cam.stamps.back().time += 1234;  // same frame, other time
    cam.overrideCount = c.overrideCount;
    cam.countOverride = c.count;
    cam.stampsResult = c.result;
    TickAfter(1000);
    logger->StopLogging();

    EXPECT_EQ(CapturedFrames(ReadFile("Time1ms_Cam.csv")), c.fed);
    const std::string times = ReadFile("times.csv");
    const std::string lastRow = times.substr(times.rfind(";14:") + 14);
    EXPECT_EQ(lastRow, std::string(c.lastField) + "\r\n");
    logger.reset();
    std::remove("times.csv");
    std::remove("Time1ms_Cam.csv");
    std::remove("Stat_Cam.csv");
  }
}

// A late tick at 240 fps finds more new frames than one call holds: frames
// the server still holds are fed, and only those it no longer holds count
// as drops.
TEST_F(LoggerTest, ALateTickCountsOnlyFramesTheServerNoLongerHoldsAsDrops) {
  struct LateCase {
    const char* what;
    int32_t holds;
    int lateFrames;     // frames arriving before the late tick
    const char* drops;  // the Stat row's cnt and drops
    int32_t calls;      // GetFrameStamps calls of the late tick
  };
  const LateCase cases[] = {
      {"200 ms, the server holds 256 stamps", 256, 48, " 59;0; ", 2},
      {"200 ms, the server holds only 16", 16, 48, " 27;32; ", 1},
      {"a 3 s stall, the server holds 5 s", 1200, 720, " 731;0; ", 2},
      {"a 3 s stall, the server holds 2 s", 480, 720, " 491;240; ", 2},
  };
  constexpr int64_t kStep240 = 41667;  // 100 ns units
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewServer();
    FakeDevice& cam = server->AddFrameSource(u"Cam", 240);
    cam.holds = c.holds;
    int64_t frame = 1000;
    const auto arrive = [&](int count) {
      for (int k = 0; k < count; ++k, ++frame) {
        cam.stamps.push_back({frame, kFileTimeBase + frame * kStep240, frame, 0});
      }
    };
    arrive(1);
    Start(1000);
    arrive(12);
    TickAfter(20);
    arrive(c.lateFrames);
    const int32_t before = server->GetFrameStampsCalls();
    TickAfter(c.lateFrames * 1000 / 240);
    EXPECT_EQ(server->GetFrameStampsCalls() - before, c.calls);
    logger->StopLogging();
    const std::string stat = ReadFile("Stat_Cam.csv");
    EXPECT_NE(stat.find(c.drops), std::string::npos) << stat;
    logger.reset();
    std::remove("times.csv");
    std::remove("Stat_Cam.csv");
  }
}

// The row's text shows what the time source left, as ever; the row's figure
// is there only when the call succeeded.
TEST_F(LoggerTest, ARowCarriesTheTimeSourceTimeOnlyWhenTheCallSucceeded) {
  struct Observer final : RowObserver {
    void OnPeriodRow(const PeriodRow& row, const std::vector<Device>&) override {
      times.push_back(row.ntpTime);
    }
    std::vector<std::optional<FileTime>> times;
  } observer;
  server->AddTimeSource(u"Clock");
  server->ntpTime = kFileTimeBase + 20000000;
  Start(1000);
  logger->SetRowObserver(&observer);
  TickAfter(1000);
  server->ntpResult = E_FAIL;
  TickAfter(1000);
  logger->StopLogging();
  ASSERT_EQ(observer.times.size(), 2u);
  ASSERT_TRUE(observer.times[0].has_value());
  EXPECT_EQ(observer.times[0]->ticks, kFileTimeBase + 20000000);
  EXPECT_FALSE(observer.times[1].has_value());
  EXPECT_EQ(Lines(ReadFile("times.csv")).back(), "2000;2000;14:02:03.457; 14:02:03.000;");
}

TEST_F(LoggerTest, ARowFallsDueAPeriodAfterTheLastRowTick) {
  Start(1000);
  TickAfter(980);
  TickAfter(19);
  EXPECT_EQ(window.statusTexts.size(), 1u);
  TickAfter(21);  // 1020 ms after the first row
  TickAfter(990);
  TickAfter(20);  // 1010 ms after the second
  EXPECT_EQ(window.statusTexts.size(), 3u);
  logger->StopLogging();
  // The first column adds up the measured intervals; steady ms follow the
  // monotonic clock.
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time; \r\n"
            "0;0;14:02:01.457;\r\n"
            "1020;1020;14:02:02.477;\r\n"
            "2030;2030;14:02:03.487;\r\n");
}

TEST_F(LoggerTest, TheTickCounterWrapDoesNotDisturbThePeriodTest) {
  clock.tickMs = 0xFFFFFFFFu - 255;  // 256 ms before the wrap
  Start(768);
  clock.tickMs = 511;
  logger->OnTick();
  EXPECT_EQ(window.statusTexts.size(), 1u);
  clock.tickMs = 512;
  logger->OnTick();
  logger->StopLogging();
  const std::string times = ReadFile("times.csv");
  EXPECT_EQ(times.substr(times.rfind("\r\n", times.size() - 3) + 2, 4), "768;");
}

TEST_F(LoggerTest, AShorterPeriodAppliesFromTheNextTick) {
  Start(60000);
  TickAfter(5000);
  EXPECT_EQ(window.statusTexts.size(), 1u);
  logger->SetPeriodMs(1000);
  EXPECT_EQ(logger->PeriodMs(), 1000u);
  TickAfter(20);
  ASSERT_EQ(window.statusTexts.size(), 2u);
  logger->StopLogging();
  const std::string times = ReadFile("times.csv");
  EXPECT_EQ(times.substr(times.rfind("\r\n", times.size() - 3) + 2), "5020;5020;14:02:06.477;\r\n");
}

TEST_F(LoggerTest, SteadyMillisecondsRoundAnExactHalfDown) {
  Start(1000);
  const int64_t start = clock.monotonicNs;
  clock.tickMs += 1000;
  clock.monotonicNs = start + 1500000;
  logger->OnTick();
  clock.tickMs += 1000;
  clock.monotonicNs = start + 1500001;
  logger->OnTick();
  clock.tickMs += 1000;
  clock.monotonicNs = start + 499999;
  logger->OnTick();
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time; \r\n"
            "0;0;14:02:01.457;\r\n"
            "1000;1;14:02:01.457;\r\n"
            "2000;2;14:02:01.457;\r\n"
            "3000;0;14:02:01.457;\r\n");
}

TEST_F(LoggerTest, StatusAndRowWithoutTimeSourceStartWithTheFirstDevice) {
  server->AddFrameSource(u"Input 1").stamps = {StampAt(12345678901, 999)};
  server->AddFrameSource(u"Idle");  // never delivers a stamp
  Start();
  EXPECT_EQ(window.statusTexts.at(0),
            "0: 0000000000  14:02:01.457  System Time\r\n"
            "1: 12345678901  14:02:01.999  Input 1\r\n"
            "2: 0000000000  00:00:00.000  Idle");
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time;  Input 1;#; Idle;#;\r\n"
            "0;0;14:02:01.457; 14:02:01.999;12345678901; 00:00:00.000;0;\r\n");
}

TEST_F(LoggerTest, TheTimeSourceIsReadOncePerRow) {
  server->AddTimeSource(u"Clock");
  server->ntpTime = kFileTimeBase + 9999999;  // 999.9 ms into the second
  Start(1000);
  TickAfter(500);
  server->ntpTime = kFileTimeBase + 20000000;
  TickAfter(500);
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time;  NTP;\r\n"
            "0;0;14:02:01.457; 14:02:01.999;\r\n"
            "1000;1000;14:02:02.457; 14:02:03.000;\r\n");
  EXPECT_EQ(window.statusTexts.at(1),
            "0: 0000000000  14:02:02.457  System Time\r\n0: 0000000000  14:02:03.000  NTP");
}

TEST_F(LoggerTest, StatisticsRowsAreWrittenAtPeriodRowsAndAtTearDown) {
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.framesPerCall = 1;
  cam.firstTime = kFileTimeBase;
  Start(1000);
  // Priming took frame 1; the tick at set-up fed frame 2, the starting point.
  for (int i = 0; i < 15; ++i) TickAfter(40);
  TickAfter(400);  // the 16th step, and the row falls due
  for (int i = 0; i < 10; ++i) TickAfter(40);
  TickAfter(1000);  // 11 steps, and a row: the last flush finds none left
  for (int i = 0; i < 10; ++i) TickAfter(40);  // 10 steps: too few for a row
  logger->StopLogging();
  // Frame n arrives n * 40 ms after the base; each row begins where the
  // one before ended.
  const std::string stat = ReadFile("Stat_Cam.csv");
  size_t lines = 0;
  for (char ch : stat) lines += ch == '\n';
  EXPECT_EQ(lines, 3u) << stat;
  EXPECT_NE(stat.find("\r\n1;2024-03-05;14:02:01;080; 16;0; 2;133541209210800000; 400000;"),
            std::string::npos)
      << stat;
  EXPECT_NE(stat.find("\r\n2;2024-03-05;14:02:01;720; 11;0; 18;133541209217200000; 400000;"),
            std::string::npos)
      << stat;
}

TEST_F(LoggerTest, TearDownWritesTheUnfinishedRowWhenItHoldsElevenSteps) {
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.framesPerCall = 1;
  cam.firstTime = kFileTimeBase;
  Start(60000);
  // Priming took frame 1; the tick at set-up fed frame 2, the starting point.
  for (int i = 0; i < 11; ++i) TickAfter(40);
  logger->StopLogging();
  EXPECT_EQ(ReadFile("Stat_Cam.csv"),
            "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;"
            "max10q; ----------------------\r\n"
            "1;2024-03-05;14:02:01;080; 11;0; 2;133541209210800000; 400000;0;0;0;0;0\r\n");
}

// Runs a guarded tick from inside the status update, as a timer event
// dispatched during a tick would.
class ReenteringWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t) override {}
  void StopTimer(uint32_t) override {}
  void SetStatusText(const std::string&) override {
    if (logger && server) {
      const int32_t before = server->GetFrameStampsCalls();
      RunGuardedTick(*logger);
      nestedPolls += server->GetFrameStampsCalls() - before;
      ++rows;
    }
  }
  LoggerState* logger = nullptr;
  FakeServer* server = nullptr;
  int32_t nestedPolls = 0;
  int rows = 0;
};

TEST_F(LoggerTest, AGuardedTickDoesNotRunInsideAnother) {
  server->AddFrameSource(u"Cam");
  ReenteringWindow reentering;
  LoggerState guarded(reentering, clock, kPatientCalls);
  guarded.SetPeriodMs(1000);
  ASSERT_EQ(guarded.StartLogging(), "");
  reentering.logger = &guarded;
  reentering.server = server.get();
  clock.tickMs += 1000;
  RunGuardedTick(guarded);
  EXPECT_EQ(reentering.rows, 1);
  EXPECT_EQ(reentering.nestedPolls, 0);
  // Outside a tick the guard lets the next one run.
  clock.tickMs += 1000;
  RunGuardedTick(guarded);
  EXPECT_EQ(reentering.rows, 2);
  guarded.StopLogging();
}

}  // namespace

namespace {

// Each fault of GetFrameStamps is said once on the debug output, with its
// reason, and once more when the answers are sound again.
TEST_F(LoggerTest, StampFaultsAreSaidOnceAndTheirEndToo) {
  struct Step {
    HRESULT result;
    bool overrideCount;
    int32_t count;
    int64_t newest;    // the newest frame the server gives
    const char* said;  // what the tick says, "" for nothing
  };
  const Step steps[] = {
      {S_OK, false, 0, 10, ""},
      {E_INVALIDARG, false, 0, 11,
       "Device 'Cam': GetFrameStamps failed: invalid argument (0x80070057); no stamps are read\n"},
      {E_FAIL, false, 0, 12, ""},
      {S_OK, false, 0, 13, "Device 'Cam': GetFrameStamps answers as expected again\n"},
      {S_OK, true, 99, 14,
       "Device 'Cam': GetFrameStamps gave a count of 99 for a capacity of 16; only 16 are read\n"},
      {S_OK, true, 99, 15, ""},
      {S_OK, false, 0, 5,
       "Device 'Cam': frame numbers went backwards (newest 5 after 15); no frame counts until "
       "they pass 15\n"},
      {S_OK, false, 0, 6, ""},
      {S_OK, false, 0, 16, "Device 'Cam': GetFrameStamps answers as expected again\n"},
  };
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.stamps = {StampAt(1, 40)};
  Start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.newest);
    cam.stamps.clear();
    for (int64_t f = step.newest - 15; f <= step.newest; ++f)
      cam.stamps.push_back(StampAt(f, f * 40));
    cam.stampsResult = step.result;
    cam.overrideCount = step.overrideCount;
    cam.countOverride = step.count;
    testing::internal::CaptureStderr();
    TickAfter(20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.said);
  }
  logger->StopLogging();
}

}  // namespace

// A zone change between two rows: each row shows every value, the system
// time, the time source's and the device's last frame, in the zone of its
// own system time, and the second row says the change. The offset comes from
// the clock (every OS), or from a POSIX TZ rule (where FILETIME follows TZ);
// both give the same bytes.
TEST_F(LoggerTest, EachRowShowsEveryValueInTheZoneOfItsSystemTime) {
  // 2027-01-04 03:12:07 UTC: the rule below moves from +1 h to +2 h then.
  constexpr int64_t kChange100ns = int64_t{1799032327} * 10000000;
  const struct {
    const char* label;
    const char* tz;  // pinned; "UTC0" with the offset from the clock
    bool fromClock;
  } cases[] = {
      {"offset from the clock", "UTC0", true},
      {"POSIX TZ rule", "XST-1XDT,3/04:12:07,183/00:00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.fromClock && !kFileTimeFollowsPinnedZone) continue;
    ScopedTempDir runDir;
    NewServer();
    PinTimeZone(c.tz);
    server->AddTimeSource(u"Clock");
    server->ntpTime = FileTimeFromSystem(kChange100ns - 5000000).ticks;
    server->AddFrameSource(u"Cam").stamps = {
        FrameStamp{7, FileTimeFromSystem(kChange100ns - 5500000).ticks, 7000, 0}};
    clock.system100ns = kChange100ns - 6000000;
    if (c.fromClock) clock.utcOffsetMin = 60;
    Start(1000);
    EXPECT_FALSE(logger->LastRowChanges().zone.has_value());
    if (c.fromClock) clock.utcOffsetMin = 120;
    TickAfter(1000);
    const ClockChanges changes = logger->LastRowChanges();
    logger->StopLogging();
    EXPECT_EQ(ReadFile("times.csv"),
              "GetTickCount;steady;sys_time;  NTP; Cam;#;\r\n"
              "0;0;04:12:06.400; 04:12:06.500; 04:12:06.450;7;\r\n"
              "1000;1000;05:12:07.400; 05:12:06.500; 05:12:06.450;7;\r\n");
    EXPECT_EQ(window.statusTexts.back(),
              "0: 0000000000  05:12:07.400  System Time\r\n"
              "0: 0000000000  05:12:06.500  NTP\r\n"
              "1: 0000000007  05:12:06.450  Cam");
    ASSERT_TRUE(changes.zone.has_value());
    EXPECT_EQ(changes.zone->beforeMin, 60);
    EXPECT_EQ(changes.zone->afterMin, 120);
    EXPECT_EQ(changes.zone->line, 3);
    EXPECT_FALSE(changes.step.has_value());
    logger.reset();
    clock.utcOffsetMin.reset();
    PinTimeZone("UTC0");
  }
}

// Rows know their line in "times.csv" after an earlier run's lines, and a
// step of the system time against the monotonic clock is named at the row
// after it.
TEST_F(LoggerTest, RowsCountTheirLinesAndNameAStepOfTheSystemTime) {
  struct Observer final : RowObserver {
    void OnPeriodRow(const PeriodRow& row, const std::vector<Device>&) override {
      lines.push_back(row.line);
    }
    std::vector<int64_t> lines;
  } observer;
  {
    OutputFile earlier;
    ASSERT_EQ(earlier.Open("times.csv"), 0);
    earlier.Write("GetTickCount;steady;sys_time; \n0;0;10:00:00.000;\n");
  }
  Start(1000);
  logger->SetRowObserver(&observer);
  TickAfter(1000);
  EXPECT_FALSE(logger->LastRowChanges().step.has_value());
  clock.system100ns -= 2500 * k100nsPerMs;  // set back by hand
  TickAfter(1000);
  const ClockChanges changes = logger->LastRowChanges();
  TickAfter(1000);
  EXPECT_FALSE(logger->LastRowChanges().step.has_value());
  logger->StopLogging();
  EXPECT_EQ(observer.lines, (std::vector<int64_t>{5, 6, 7}));
  ASSERT_TRUE(changes.step.has_value());
  EXPECT_EQ(changes.step->sizeMs, -2500);
  EXPECT_EQ(changes.step->line, 6);
  EXPECT_FALSE(changes.zone.has_value());
  EXPECT_EQ(Lines(ReadFile("times.csv")).size(), 7u);
}
