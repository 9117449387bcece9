/*
 * Runs the logger's set-up against a fake server and checks what it leaves behind: the header and
 * first row of "times.csv", the status text, the device list, the Stat files and the debug lines.
 * Sources and faults are put on the server before set-up, because set-up enumerates the devices
 * and takes their first stamps. Results are then read from the fixture's window, server and files,
 * often both before and after StopLogging. The frame-rate table stands apart and calls its two
 * functions directly, without a logger.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "tests/support/logger_fixture.h"

namespace {

using Names = std::vector<std::string>;

// kFileTimeBase shows as 14:02:01.000, so 455 ms on top gives the NTP column 14:02:01.455, and
// stamps at 440 and 443 ms give the two camera times. Tick and steady columns start at 0 because
// they count from the first row.
TEST_F(LoggerTest, TimeSourceAndTwoDevicesGiveHeaderFirstRowAndStatus) {
  server->ntpTime = kFileTimeBase + 455 * k100nsPerMs;
  server->AddTimeSource(u"Clock");
  server->AddFrameSource(u"Cam A").stamps = {StampAt(751, 440)};
  server->AddFrameSource(u"Cam B").stamps = {StampAt(749, 443)};

  Start();
  EXPECT_TRUE(window.timerRunning);
  EXPECT_EQ(window.timerId, 101u);
  EXPECT_EQ(window.timerIntervalMs, 20u);
  EXPECT_EQ(logger->Devices().size(), 2u);
  EXPECT_EQ(NamesOf(*logger), (Names{"Cam A", "Cam B"}));
  ASSERT_EQ(window.statusTexts.size(), 1u);
  EXPECT_EQ(window.statusTexts[0],
            "0: 0000000000  14:02:01.457  System Time\r\n"
            "0: 0000000000  14:02:01.455  NTP\r\n"
            "1: 0000000751  14:02:01.440  Cam A\r\n"
            "2: 0000000749  14:02:01.443  Cam B");
  // The first row is flushed at once, header included.
  const std::string expected =
      "GetTickCount;steady;sys_time;  NTP; Cam A;#; Cam B;#;\r\n"
      "0;0;14:02:01.457; 14:02:01.455; 14:02:01.440;751; 14:02:01.443;749;\r\n";
  EXPECT_EQ(ReadFile("times.csv"), expected);

  logger->StopLogging();
  EXPECT_FALSE(window.timerRunning);
  // The same text as before the stop: stopping adds no closing row.
  EXPECT_EQ(ReadFile("times.csv"), expected);
  EXPECT_TRUE(FileExists("Stat_Cam_A.csv"));
  EXPECT_TRUE(FileExists("Stat_Cam_B.csv"));
  // Counted while the logger still exists, so StopLogging itself has to give back the server's
  // objects; leaving that to the destructor would fail here.
  EXPECT_EQ(server->LiveReferences(), 0);
}

TEST_F(LoggerTest, WithoutTimeSourceTheHeaderHasNoNtpColumn) {
  server->AddFrameSource(u"Cam A");
  server->AddFrameSource(u"Cam B");
  Start();
  logger->StopLogging();
  const std::string text = ReadFile("times.csv");
  // The + 1 keeps the line feed in the comparison, so the CR LF ending is checked as well.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "GetTickCount;steady;sys_time;  Cam A;#; Cam B;#;\r\n");
}

// The second header marks where the counters begin again at 0. The clock is not moved between the
// runs, which is why both rows show the same system time.
TEST_F(LoggerTest, ALaterRunAppendsItsHeaderBelowTheOldRows) {
  Start();
  logger->StopLogging();
  Start();
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time; \r\n0;0;14:02:01.457;\r\n"
            "GetTickCount;steady;sys_time; \r\n0;0;14:02:01.457;\r\n");
}

// The frame number is 100 plus the position on the server, so a row tells which position was
// polled. Dev0 and Dev2 are skipped, and Dev3 must still show 103; polling by place in the
// shortened list would put another device's frame there.
TEST_F(LoggerTest, OnlyExactTimeSourceAndNetworkKeyTypesAreSkipped) {
  const std::u16string types[] = {u"QVNTP", u"Camera",  u"QVNETKEY", u"QVNTPX",
                                  u"qvntp", u"QVNETKE", u"QVNETKEY2"};
  int position = 0;
  for (const std::u16string& type : types) {
    std::u16string name = u"Dev" + std::u16string(1, static_cast<char16_t>(u'0' + position));
    server->AddFrameSource(name, 25, type).stamps = {StampAt(100 + position, 0)};
    ++position;
  }
  Start();
  EXPECT_EQ(NamesOf(*logger), (Names{"Dev1", "Dev3", "Dev4", "Dev5", "Dev6"}));
  // A "QVNTP" frame source does not become the time source either; each
  // listed device is polled at its own position.
  const std::string text = ReadFile("times.csv");
  EXPECT_EQ(text,
            "GetTickCount;steady;sys_time;  Dev1;#; Dev3;#; Dev4;#; Dev5;#; Dev6;#;\r\n"
            "0;0;14:02:01.457; 14:02:01.000;101; 14:02:01.000;103; 14:02:01.000;104;"
            " 14:02:01.000;105; 14:02:01.000;106;\r\n");
}

// One way the first time source can be unfit. The two flags go to the fake device as they are, and
// expectTimeSource says whether the header must have an NTP column, which would then come from the
// second source.
struct TimeSourceCase {
  const char* what;
  std::u16string firstType;
  bool firstFails;
  bool firstNoInterface;
  bool expectTimeSource;
};

// A type that is not exactly QVNTP is passed over and the search goes on. The first exact match
// ends it, even if that device then fails: there is no falling back to the second source.
TEST_F(LoggerTest, OnlyTheFirstQvntpTimeSourceIsTried) {
  const TimeSourceCase cases[] = {
      {"first cannot be obtained", u"QVNTP", true, false, false},
      {"first gives no INtpTime", u"QVNTP", false, true, false},
      {"first only begins like QVNTP", u"QVNTPX", false, false, true},
      {"first differs in case", u"QvNTP", false, false, true},
  };
  for (const TimeSourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewServer();
    FakeDevice& first = server->AddTimeSource(u"First", c.firstType);
    first.getDeviceFails = c.firstFails;
    first.noInterface = c.firstNoInterface;
    server->AddTimeSource(u"Second");
    Start();
    logger->StopLogging();
    const std::string text = ReadFile("times.csv");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.expectTimeSource
                                                       ? "GetTickCount;steady;sys_time;  NTP;\r\n"
                                                       : "GetTickCount;steady;sys_time; \r\n");
    EXPECT_EQ(server->LiveReferences(), 0);
    logger.reset();
    // Runs append to "times.csv", so without this the next case would find the header of the
    // previous one on the first line.
    std::remove("times.csv");
  }
}

// The long name has 128 characters and loses its last. The others hold characters above 8 bits:
// U+0100 has a low byte of 0, so plain narrowing would end that name after "Cam".
TEST_F(LoggerTest, NamesKeepEveryCharacterAndAreCutTo127Characters) {
  std::u16string full;
  for (int i = 0; i < 128; ++i) full.push_back(static_cast<char16_t>(u'a' + i % 26));
  server->AddFrameSource(full);
  server->AddFrameSource(u"Cam\u0100X");
  server->AddFrameSource(u"Caf\u00E9 \u0141");
  Start();
  std::string cut;
  for (int i = 0; i < 127; ++i) cut.push_back(static_cast<char>('a' + i % 26));
  // The 8-bit names are UTF-8 on this platform.
  EXPECT_EQ(NamesOf(*logger), (Names{cut, "Cam\xC4\x80X", "Caf\xC3\xA9 \xC5\x81"}));
  EXPECT_TRUE(FileExists("Stat_Cam\xC4\x80X.csv"));
  // In the file name the space becomes an underscore, while the letters outside ASCII stay.
  EXPECT_TRUE(FileExists("Stat_Caf\xC3\xA9_\xC5\x81.csv"));
}

// A name is outside input: it must not add a field to "times.csv" or a line
// to it or to the status text.
TEST_F(LoggerTest, SemicolonsAndControlsInNamesBecomeUnderscoresInTheTexts) {
  // Each unwanted character is replaced by one underscore: the semicolon, CR, LF and the control
  // U+0085. CR LF therefore leaves two, giving "Cam_1__X_Y".
  server->AddFrameSource(u"Cam;1\r\nX\u0085Y").stamps = {StampAt(3, 0)};
  Start();
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time;  Cam_1__X_Y;#;\r\n"
            "0;0;14:02:01.457; 14:02:01.000;3;\r\n");
  EXPECT_EQ(window.statusTexts.at(0),
            "0: 0000000000  14:02:01.457  System Time\r\n1: 0000000003  14:02:01.000  Cam_1__X_Y");
  // The file name keeps the ';', which a file name may hold.
  EXPECT_TRUE(FileExists("Stat_Cam;1__X_Y.csv"));
}

// The usable source comes last, so its frame 5 in the row also shows that the two left out before
// it do not shift the polling.
TEST_F(LoggerTest, FrameSourcesThatCannotBeUsedAreLeftOut) {
  server->AddFrameSource(u"Fails").getDeviceFails = true;
  server->AddFrameSource(u"Mute").noInterface = true;
  server->AddFrameSource(u"Good").stamps = {StampAt(5, 0)};
  Start();
  EXPECT_EQ(NamesOf(*logger), (Names{"Good"}));
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time;  Good;#;\r\n0;0;14:02:01.457; 14:02:01.000;5;\r\n");
  logger->StopLogging();
  EXPECT_EQ(server->LiveReferences(), 0);
}

// Of 40 sources the first 32 are kept. Of the 8 left over, three are named and the other five
// share one line, which bounds the output however many there are.
TEST_F(LoggerTest, FramesSourcesBeyond32AreLeftOutByNameThenByCount) {
  for (int i = 0; i < 40; ++i) server->AddFrameSource(NumberedName(i));
  testing::internal::CaptureStderr();
  Start();
  const std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logger->Devices().size(), 32u);
  EXPECT_EQ(NamesOf(*logger).back(), "Cam 31");
  EXPECT_EQ(debug,
            "Frame source 'Cam 32' left out: the device list holds 32 devices\n"
            "Frame source 'Cam 33' left out: the device list holds 32 devices\n"
            "Frame source 'Cam 34' left out: the device list holds 32 devices\n"
            "5 more frame sources left out: the device list holds 32 devices\n");
  EXPECT_TRUE(FileExists("Stat_Cam_31.csv"));
  EXPECT_FALSE(FileExists("Stat_Cam_32.csv"));
}

// A server that keeps answering cannot hold set-up: the enumeration stops
// when the index does not advance or after 1024 devices, with one line.
TEST_F(LoggerTest, AFaultyEnumerationEndsWithOneLine) {
  using Fault = FakeServer::EnumFault;
  // Expected calls include one for the time-source class. A stuck index takes two calls for the
  // cameras and a third that stays at 2, so 4 in all. INT32_MAX is still an advance over 2 and
  // needs one more call to be seen standing still, so 5. Endless devices take 1024 calls and one
  // that shows there are more, so 1026.
  struct EnumCase {
    const char* what;
    Fault fault;
    int32_t index;
    int32_t calls;  // EnumDevices calls, one of them for the empty time-source class
    const char* debug;
  };
  const EnumCase cases[] = {
      {"stuck index", Fault::kStuck, 0, 4,
       "Device class 1: the server's search index did not advance (2 after 2); "
       "enumeration stopped\n"},
      {"endless devices", Fault::kEndless, 0, 1026,
       "Device class 1: more than 1024 devices; enumeration stopped\n"},
      {"index set to INT32_MIN", Fault::kIndexTo, INT32_MIN, 4,
       "Device class 1: the server's search index did not advance (-2147483648 after 2); "
       "enumeration stopped\n"},
      {"index set to INT32_MAX", Fault::kIndexTo, INT32_MAX, 5,
       "Device class 1: the server's search index did not advance (2147483647 after "
       "2147483647); enumeration stopped\n"},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewServer();
    server->AddFrameSource(u"Cam A");
    server->AddFrameSource(u"Cam B");
    server->enumFault = c.fault;
    server->enumFaultIndex = c.index;
    testing::internal::CaptureStderr();
    Start();
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->EnumDevicesCalls(), c.calls);
    // Ghosts cannot be had, so they are left out.
    EXPECT_EQ(NamesOf(*logger), (Names{"Cam A", "Cam B"}));
    // Just the end of the output is compared, since lines about devices left out may come before
    // it.
    EXPECT_EQ(debug.substr(debug.size() - std::string(c.debug).size()), c.debug) << debug;
    logger->StopLogging();
    logger.reset();
    std::remove("times.csv");
  }
}

// Zero, negative, not a number, infinite and tiny rates give no usable frame period. The sources
// share one name on purpose: equal names are not merged, so six devices and six lines are
// expected.
TEST_F(LoggerTest, UnusableFrameRatesAreTakenAs25) {
  const double rates[] = {0.0,
                          -25.0,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          0.0009,
                          1e-9};
  for (double rate : rates) server->AddFrameSource(u"Odd", rate);
  testing::internal::CaptureStderr();
  Start();
  const std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logger->Devices().size(), 6u);
  EXPECT_EQ(debug.substr(0, debug.find('\n') + 1),
            "Frame source 'Odd' reports 0 frames per second; taken as 25\n");
  size_t lines = 0;
  // Stepping one past each match keeps find from returning the same place again.
  for (size_t at = 0; (at = debug.find("; taken as 25\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 6u) << debug;
}

// A frame rate with its expected period, in units of 100 ns (400000 is 40 ms), and its expected
// number of stored steps.
struct RateCase {
  double rate;
  int64_t nominalPeriod;
  int32_t capacity;
};

// Periods are rounded to whole milliseconds: 29.97 fps is 33.37 ms and gives 330000, and 100000
// fps rounds to 0. A period of 40.5 ms gives 40, not 41. The capacities fit the rate rounded up,
// times 60, plus 64: 25.002 counts as 26 and gives 1624. From 1000 fps on they stay at 60064.
TEST(FrameRateRules, NominalPeriodAndStepStoreCapacity) {
  const RateCase cases[] = {
      {25, 400000, 1564},    {25.002, 400000, 1624},
      {29.97, 330000, 1864}, {30, 330000, 1864},
      {59.94, 170000, 3664}, {60, 170000, 3664},
      {24, 420000, 1504},    {23.976, 420000, 1504},
      {50, 200000, 3064},    {1000.0 / 40.5, 400000, 1564},
      {1000, 10000, 60064},  {100000, 0, 60064},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(NominalPeriodFor(c.rate), c.nominalPeriod);
    EXPECT_EQ(StepStoreCapacityFor(c.rate), c.capacity);
  }
}

// Set-up must succeed with no server at all. There is one status text from set-up and one from the
// row a period later.
TEST_F(LoggerTest, WithoutServerOnlyTheClocksAreLogged) {
  server.reset();
  Start(1000);
  TickAfter(1000);
  logger->StopLogging();
  EXPECT_EQ(ReadFile("times.csv"),
            "GetTickCount;steady;sys_time; \r\n"
            "0;0;14:02:01.457;\r\n"
            "1000;1000;14:02:02.457;\r\n");
  ASSERT_EQ(window.statusTexts.size(), 2u);
  EXPECT_EQ(window.statusTexts[1], "0: 0000000000  14:02:02.457  System Time");
}

// "times.csv" is opened before any Stat file, so a second logger started in
// the same folder takes none of the first one's files and leaves none.
TEST_F(LoggerTest, TimesCsvHeldElsewhereFailsSetUpAndTouchesNoOtherFile) {
  server->AddFrameSource(u"Cam A");
  OutputFile other;
  ASSERT_EQ(other.Open("times.csv"), 0);
  // The logger is made and started by hand because the text StartLogging returns, empty on
  // success, is what is checked here.
  logger = std::make_unique<LoggerState>(window, clock);
  EXPECT_EQ(logger->StartLogging(),
            "Can't open output CSV-file : " + HeldByThisProgramText("test_logger_setup"));
  EXPECT_FALSE(window.timerRunning);
  EXPECT_TRUE(window.statusTexts.empty());
  EXPECT_EQ(server->GetFrameStampsCalls(), 0);
  EXPECT_FALSE(FileExists("Stat_Cam_A.csv"));

  // Stopping after a failed start must be harmless and must not create the Stat files late.
  logger->StopLogging();
  EXPECT_FALSE(FileExists("Stat_Cam_A.csv"));
  EXPECT_EQ(server->LiveReferences(), 0);
  // The failed logger wrote no header into the file that the other holder has open.
  EXPECT_EQ(ReadFile("times.csv"), "");
}

// Set-up takes the newest stamp, frame 50 at 5000 ms, for the status text and as the point to go
// on from. Feeding starts at frame 51, though the server still holds 40 to 50.
TEST_F(LoggerTest, SetUpPrimesLastStampsSoOlderFramesAreNotFed) {
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  for (int64_t f = 40; f <= 50; ++f) cam.stamps.push_back(StampAt(f, f * 100));
  Start(1000);
  EXPECT_EQ(window.statusTexts.at(0),
            "0: 0000000000  14:02:01.457  System Time\r\n1: 0000000050  14:02:06.000  Cam");
  logger->ArmCaptures(1);
  // 100 ms steps deviate from 40 ms, so every fed stamp lands in the file.
  for (int64_t f = 51; f <= 53; ++f) cam.stamps.push_back(StampAt(f, f * 100));
  TickAfter(20);
  logger->StopLogging();
  const std::string capture = ReadFile("Time1ms_Cam.csv");
  EXPECT_EQ(capture.find(";50;"), std::string::npos) << capture;
  EXPECT_NE(capture.find("1;51;"), std::string::npos) << capture;
  EXPECT_NE(capture.find("3;53;"), std::string::npos) << capture;
}

// The time source is still read for the rows: the batch that reads it must
// not reach for the missing interface.
TEST_F(LoggerTest, RefusedFrameHistoryLeavesDevicesUnpolled) {
  server->refuseFrameHistory = true;
  server->AddTimeSource(u"Clock");
  server->AddFrameSource(u"Cam").stamps = {StampAt(9, 0)};
  Start(1000);
  TickAfter(1000);
  // The device stays listed but is never asked for stamps, so its status line keeps frame 0 and
  // the zero time instead of frame 9.
  EXPECT_EQ(server->GetFrameStampsCalls(), 0);
  const std::string& status = window.statusTexts.back();
  EXPECT_NE(status.find("NTP\r\n1: 0000000000  00:00:00.000  Cam"), std::string::npos) << status;
  logger->StopLogging();
  EXPECT_EQ(server->LiveReferences(), 0);
}

}  // namespace
