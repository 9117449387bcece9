// The run's journal, events.jsonl: what the logger knows of a run that no
// row shows, each line a JSON object (read back with nlohmann-json).
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/local_time.h"
#include "tests/support/logger_fixture.h"

namespace {

using nlohmann::json;

// Every line of the journal, each of which must be a JSON object ended by
// CR LF with the fields every event has.
std::vector<json> JournalEvents() {
  const std::string text = ReadFile("events.jsonl");
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::vector<json> events;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a line without its end: " << text.substr(at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    json event = json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << line;
    if (event.is_object()) {
      EXPECT_TRUE(event["t"].is_string() && std::regex_match(event["t"].get<std::string>(), utc))
          << line;
      EXPECT_TRUE(event["mono_ns"].is_number_integer()) << line;
      EXPECT_TRUE(event["event"].is_string()) << line;
      events.push_back(std::move(event));
    }
    at = end + 2;
  }
  return events;
}

std::vector<json> Named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> named;
  for (const json& event : events) {
    if (event["event"] == name) named.push_back(event);
  }
  return named;
}

// The figures of every row, as a row observer is told them.
class RowLog final : public RowObserver {
 public:
  void OnPeriodRow(const PeriodRow& row, const std::vector<Device>& devices) override {
    rows.push_back(row);
    if (!devices.empty()) lost.push_back(devices[0].lost);
  }
  std::vector<PeriodRow> rows;
  std::vector<FrameLoss> lost;
};

// Holds a fake device's GetFrameStamps until released (at the latest when
// the latch goes), and says when a call is held.
class Latch {
 public:
  ~Latch() { Release(); }
  void Hold() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex);
      holding = false;
    }
    changed.notify_all();
  }
  // In the held call.
  void Pass() {
    std::unique_lock lock(mutex);
    if (holding) ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return !holding; });
  }
  // Until a call is held.
  void WaitHeld() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held > 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  int held = 0;
};

}  // namespace

TEST_F(LoggerTest, TheJournalBeginsWithTheStartAndEndsWithTheStop) {
  server->AddTimeSource(u"NTP");
  FakeDevice& cam = server->AddFrameSource(u"Cam A", 25.0, u"Camera");
  cam.framesPerCall = 1;
  cam.firstTime = kFileTimeBase;
  Start(1000);
  for (int i = 0; i < 60; ++i) TickAfter(40);
  StopReason reason;
  reason.kind = StopKind::kSignal;
  reason.signal = "SIGTERM";
  reason.exitStatus = [] { return 3; };
  logger->StopLogging(reason);

  const std::vector<json> events = JournalEvents();
  ASSERT_GE(events.size(), 2u);
  const json& start = events.front();
  EXPECT_EQ(start["event"], "start");
  EXPECT_EQ(start["journal_version"], 1);
  EXPECT_EQ(start["program"], "tiklo-test");
  EXPECT_EQ(start["version"], "0.0");
  EXPECT_EQ(start["settings"], json::parse(R"({"period_ms":1000,"threshold_ms":10,
                                                "check_step":false})"));
  // The zone the files are in: on Linux the process's (TZ), on Windows the
  // system's.
  const std::string zoneName = TimeZoneName(kSystemBase);
  if (kFileTimeFollowsPinnedZone) {
    EXPECT_EQ(zoneName, "UTC0");
  }
  json zone = json::parse(R"({"utc_offset_min":0,"no_time_text":"00:00:00.000",
                              "no_frame_text":"00:00:00.000"})");
  zone["name"] = zoneName;
  EXPECT_EQ(start["zone"], zone);
  EXPECT_EQ(start["server"]["kind"], "other");
  EXPECT_EQ(start["server"]["result"], "0x00000000");
  EXPECT_EQ(start["time_source"]["present"], true);
  ASSERT_EQ(start["devices"].size(), 1u);
  EXPECT_EQ(start["devices"][0], json::parse(R"({"name":"Cam A","label":"Cam A","key":"Cam_A",
      "stat_file":"Stat_Cam_A.csv","step_over_pattern":"Time<N>ms_Cam_A.csv",
      "nominal_rate":25.0,"kind":"Camera"})"));
  EXPECT_EQ(start["t"], "2024-03-05T14:02:01.457Z");
  EXPECT_EQ(start["mono_ns"], 7000000000);

  const json& stop = events.back();
  EXPECT_EQ(stop["event"], "stop");
  EXPECT_EQ(stop["reason"], "signal");
  EXPECT_EQ(stop["signal"], "SIGTERM");
  EXPECT_EQ(stop["exit_status"], 3);
  EXPECT_EQ(stop["rows"], 3);  // at 0, 1.0 and 2.0 s
  EXPECT_DOUBLE_EQ(stop["seconds"].get<double>(), 2.4);
  // One frame a call: 60 ticks and the first, at set-up.
  EXPECT_EQ(stop["devices"], json::parse(R"([{"device":"Cam A","frames":61,"drops":0,
      "lost":{"network":0,"host":0,"sender":0,"unknown":0}}])"));
  EXPECT_EQ(Named(events, "start").size(), 1u);
  EXPECT_EQ(Named(events, "stop").size(), 1u);
}

// Every debug-output line is an event; one a structured event carries as
// its text is no message of its own, and standard error shows it as before.
TEST_F(LoggerTest, DebugLinesAreEventsOnceEach) {
  FakeDevice& cam = server->AddFrameSource(u"Cam", std::numeric_limits<double>::quiet_NaN());
  cam.stamps = {StampAt(1, 0)};
  testing::internal::CaptureStderr();
  Start();
  cam.stampsResult = E_FAIL;
  TickAfter(20);
  cam.stampsResult = S_OK;
  TickAfter(20);
  logger->StopLogging();
  const std::string said =
      "Frame source 'Cam' reports nan frames per second; taken as 25\n"
      "Device 'Cam': GetFrameStamps failed: unspecified failure (0x80004005); no stamps are "
      "read\n"
      "Device 'Cam': GetFrameStamps answers as expected again\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);

  const std::vector<json> events = JournalEvents();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["event"], "start");
  // Said during set-up, before the journal was open: kept, and written
  // after the start.
  EXPECT_EQ(events[1]["event"], "message");
  EXPECT_EQ(events[1]["text"], "Frame source 'Cam' reports nan frames per second; taken as 25");
  EXPECT_EQ(events[2]["event"], "device_fault");
  EXPECT_EQ(events[2]["device"], "Cam");
  EXPECT_EQ(events[2]["reason"], "call_failed");
  EXPECT_EQ(events[2]["result"], "0x80004005");
  EXPECT_EQ(events[2]["text"],
            "Device 'Cam': GetFrameStamps failed: unspecified failure (0x80004005); no stamps "
            "are read");
  EXPECT_EQ(events[3]["event"], "device_recovered");
  EXPECT_EQ(events[3]["reason"], "call_failed");
  EXPECT_EQ(Named(events, "message").size(), 1u);
}

// A poll that takes 5 s moves every clock by 5 s, the tick counter too: the
// row it makes due shows the same time in its tick and steady columns.
TEST_F(LoggerTest, ASlowPollWritesNoTickJump) {
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.framesPerCall = 1;
  cam.firstTime = kFileTimeBase;
  bool slow = false;
  cam.onStamps = [&] {
    if (!slow) return;
    slow = false;
    clock.tickMs += 5000;
    clock.monotonicNs += 5'000'000'000;
    clock.system100ns += 5000 * k100nsPerMs;
  };
  Start(1000);
  for (int i = 0; i < 30; ++i) TickAfter(40);
  slow = true;
  for (int i = 0; i < 60; ++i) TickAfter(40);
  logger->StopLogging();
  const std::vector<std::string> lines = Lines(ReadFile("times.csv"));
  ASSERT_GE(lines.size(), 5u);
  for (size_t i = 2; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> now = Split(lines[i], ';');
    const std::vector<std::string> before = Split(lines[i - 1], ';');
    EXPECT_EQ(std::stoll(now[0]) - std::stoll(before[0]),
              std::stoll(now[1]) - std::stoll(before[1]));
  }
  // The time the call took was the server's, not a stall of Tiklo's.
  EXPECT_TRUE(Named(JournalEvents(), "tiklo_stall").empty());
}

// A frame call that does not come back within the tick's wait: the journal
// names it and the devices it keeps from being polled, the row's missing
// time blames it rather than the time source, the status says why the
// device shows no frame, and its return is said.
TEST_F(LoggerTest, AHungFrameCallIsNamedAsTheCause) {
  server->AddTimeSource(u"NTP");
  server->ntpTime = kFileTimeBase;
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.stamps = {StampAt(1, 0)};
  Latch latch;
  cam.onStamps = [&] { latch.Pass(); };
  logger = std::make_unique<LoggerState>(window, clock, ServerCallLimits{50, 60000, 60000, 60000});
  logger->SetIdentity("tiklo-test", "0.0");
  logger->SetPeriodMs(1000);
  ASSERT_EQ(logger->StartLogging(), "");
  latch.Hold();
  testing::internal::CaptureStderr();
  TickAfter(20);  // its poll is held
  latch.WaitHeld();
  TickAfter(980);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Time source: not read, since GetFrameStamps for 'Cam' has not returned (devices not "
            "polled: 'Cam'); rows show no time until one is\n");
  ASSERT_FALSE(window.statusTexts.empty());
  EXPECT_EQ(window.statusTexts.back().substr(window.statusTexts.back().find("\r\n1: ")),
            "\r\n1: 0000000001  14:02:01.000  Cam  (no frame: GetFrameStamps for 'Cam' has not "
            "returned)");
  latch.Release();
  // Bounded: each tick waits for the batch at most 50 ms.
  for (int i = 0; i < 200 && Named(JournalEvents(), "time_source_recovered").empty(); ++i) {
    TickAfter(1000);
  }
  logger->StopLogging();

  const std::vector<json> events = JournalEvents();
  const std::vector<json> stuck = Named(events, "server_call_stuck");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0]["call"], "GetFrameStamps");
  EXPECT_EQ(stuck[0]["device"], "Cam");
  EXPECT_EQ(stuck[0]["not_polled"], json::parse(R"(["Cam"])"));
  const std::vector<json> stale = Named(events, "time_source_stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["blocked_by"], "GetFrameStamps for 'Cam'");
  const std::vector<json> returned = Named(events, "server_call_returned");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0]["call"], "GetFrameStamps");
  EXPECT_EQ(returned[0]["device"], "Cam");
  EXPECT_EQ(Named(events, "time_source_recovered").size(), 1u);
  EXPECT_EQ(window.statusTexts.back().find("no frame"), std::string::npos);
}

// Stamps whose time is 0 or lies before the previous stamp's are written as
// they are and said once, with the frame, until a stamp is right again.
TEST_F(LoggerTest, StampTimesThatCannotBeAreSaidOnceUntilRight) {
  struct Step {
    std::vector<FrameStamp> stamps;  // fed this tick
    const char* said;
  };
  const Step steps[] = {
      {{StampAt(2, 40), StampAt(3, 80)}, ""},
      {{FrameStamp{4, 0, 0, 0}, FrameStamp{5, 0, 0, 0}},
       "Device 'Cam': frame 4 has the time 0; written as it is, said once until a stamp is "
       "right again\n"},
      {{StampAt(6, 240)}, "Device 'Cam': stamp times are right again from frame 6\n"},
      {{StampAt(7, 200), StampAt(8, 210)},
       "Device 'Cam': frame 7's time lies 40 ms before the previous stamp's; written as it is, "
       "said once until a stamp is right again\n"
       "Device 'Cam': stamp times are right again from frame 8\n"},
      // Times a server may give, whose difference passes 64 bits.
      {{FrameStamp{9, std::numeric_limits<int64_t>::max(), 0, 0}}, ""},
      {{FrameStamp{10, std::numeric_limits<int64_t>::min() + 1, 0, 0}},
       "Device 'Cam': frame 10's time lies 1844674407370955 ms before the previous stamp's; "
       "written as it is, said once until a stamp is right again\n"},
  };
  FakeDevice& cam = server->AddFrameSource(u"Cam");
  cam.stamps = {StampAt(1, 0)};
  Start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.said);
    cam.stamps = step.stamps;
    testing::internal::CaptureStderr();
    TickAfter(20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.said);
  }
  EXPECT_EQ(logger->Devices()[0].lastStamp.frame, 10);
  logger->StopLogging();
  const std::vector<json> faults = Named(JournalEvents(), "device_fault");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0]["reason"], "stamp_time_zero");
  EXPECT_EQ(faults[0]["frame"], 4);
  EXPECT_EQ(faults[1]["reason"], "stamp_time_backwards");
  EXPECT_EQ(faults[1]["frame"], 7);
  EXPECT_EQ(Named(JournalEvents(), "device_recovered").size(), 2u);
}

// A tick 3 s late is a stall of Tiklo's: journaled with the frames due in
// it and those the server still gave; frames it no longer held are the
// host's losses, not the device's; the rows count the stall.
TEST_F(LoggerTest, AStallOfTikloIsJournaledAndItsLossesAreTheHosts) {
  FakeDevice& cam = server->AddFrameSource(u"Cam", 25.0);
  cam.stamps = {StampAt(1, 457)};
  cam.holds = 16;
  RowLog rows;
  Start(1000);
  logger->SetRowObserver(&rows);
  // The first frame fed starts the statistics.
  cam.stamps.push_back(StampAt(2, 477));
  TickAfter(20);
  // 3 s at 25 fps arrive while Tiklo stands still; the server keeps 16.
  for (int64_t frame = 3; frame <= 77; ++frame) {
    cam.stamps.push_back(StampAt(frame, 477 + (frame - 2) * 40));
  }
  TickAfter(3000);
  TickAfter(20);
  logger->StopLogging();

  const std::vector<json> events = JournalEvents();
  const std::vector<json> stalls = Named(events, "tiklo_stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["start_mono_ns"], 7'000'000'000 + 20'000'000 + 20'000'000);
  EXPECT_DOUBLE_EQ(stalls[0]["seconds"].get<double>(), 2.98);
  EXPECT_EQ(stalls[0]["devices"], json::parse(R"([{"device":"Cam","frames_due":75,
                                                  "delivered":16}])"));
  const std::vector<json> lost = Named(events, "frames_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["device"], "Cam");
  EXPECT_EQ(lost[0]["cause"], "host");
  EXPECT_EQ(lost[0]["frames"], 59);
  EXPECT_EQ(lost[0]["after_frame"], 2);
  ASSERT_FALSE(rows.rows.empty());
  EXPECT_EQ(rows.rows.back().stallsTotal, 1);
  EXPECT_EQ(rows.rows.back().stallNsTotal, 2'980'000'000);
  EXPECT_TRUE(rows.rows.back().rowOnDisk);
  const json& stop = events.back();
  EXPECT_EQ(stop["devices"][0]["drops"], 59);
  EXPECT_EQ(stop["devices"][0]["lost"],
            json::parse(R"({"network":0,"host":59,"sender":0,"unknown":0})"));
}

// The server's events go into the journal with the time and the device's
// name; its frames_lost events are the device's losses by cause, and a
// source error is the reason its status line gives until it resumes.
TEST_F(LoggerTest, TheServersEventsAreJournaledAndCounted) {
  server->serverEvents = true;
  FakeDevice& cam = server->AddFrameSource(u"Cam", 25.0);
  cam.stamps = {StampAt(1, 0)};
  RowLog rows;
  Start(1000);
  logger->SetRowObserver(&rows);
  server->events =
      "{\"event\":\"source_error\",\"mono_ns\":5,\"position\":0,\"message\":\"no route\"}\n"
      "{\"event\":\"frames_lost\",\"mono_ns\":6,\"position\":0,\"cause\":\"network\","
      "\"frames\":3,\"after_frame\":1}\n"
      "{\"event\":\"frames_lost\",\"mono_ns\":6,\"position\":0,\"cause\":\"network\","
      "\"frames\":\"many\"}\n"
      "not json\n";
  TickAfter(1000);
  ASSERT_EQ(window.statusTexts.size(), 2u);
  EXPECT_NE(window.statusTexts.back().find("Cam  (no frame: no route)"), std::string::npos)
      << window.statusTexts.back();
  server->events = "{\"event\":\"source_resumed\",\"mono_ns\":7,\"position\":0}\n";
  TickAfter(1000);
  EXPECT_EQ(window.statusTexts.back().find("no frame"), std::string::npos);
  logger->StopLogging();
  ASSERT_FALSE(rows.lost.empty());
  EXPECT_EQ(rows.lost.back()[LossCause::kNetwork], 3);

  const std::vector<json> events = JournalEvents();
  const std::vector<json> errors = Named(events, "source_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["device"], "Cam");
  EXPECT_EQ(errors[0]["mono_ns"], 5);
  EXPECT_EQ(errors[0]["message"], "no route");
  EXPECT_FALSE(errors[0].contains("position"));
  // Both are journaled; only the one with a count of frames counts.
  ASSERT_EQ(Named(events, "frames_lost").size(), 2u);
  EXPECT_EQ(Named(events, "frames_lost")[0]["frames"], 3);
  ASSERT_EQ(Named(events, "server_event_unreadable").size(), 1u);
  EXPECT_EQ(Named(events, "server_event_unreadable")[0]["line"], "not json");
  EXPECT_EQ(Named(events, "source_resumed").size(), 1u);
}

TEST_F(LoggerTest, ChangedSettingsAreJournaledOnce) {
  server->AddFrameSource(u"Cam");
  Start(60000);
  logger->SetPeriodMs(5000);
  logger->SetPeriodMs(5000);
  logger->ArmCaptures(20);
  logger->ArmCaptures(0);
  logger->StopLogging();
  const std::vector<json> changed = Named(JournalEvents(), "settings_changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0]["settings"], json::parse(R"({"period_ms":5000,"threshold_ms":10,
                                                    "check_step":false})"));
  EXPECT_EQ(changed[1]["settings"], json::parse(R"({"period_ms":5000,"threshold_ms":20,
                                                    "check_step":true})"));
  EXPECT_EQ(changed[2]["settings"], json::parse(R"({"period_ms":5000,"threshold_ms":20,
                                                    "check_step":false})"));
}

// A journal that cannot be opened is said, and the run goes on without it.
TEST_F(LoggerTest, AJournalThatCannotBeOpenedLeavesTheRunGoing) {
  server->AddFrameSource(u"Cam");
  ASSERT_TRUE(std::filesystem::create_directory("events.jsonl"));
  testing::internal::CaptureStderr();
  Start();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("Can't open file 'events.jsonl' with err=", 0), 0u) << said;
  EXPECT_NE(said.find("; the run goes on without it\n"), std::string::npos) << said;
  EXPECT_EQ(Lines(ReadFile("times.csv")).size(), 2u);
  logger->StopLogging();
}

// What the files cannot show: a change of the zone and a step of the system
// time between rows, a device file that did not open and one that failed.
TEST_F(LoggerTest, ClockChangesAndFailedFilesAreEvents) {
  server->AddFrameSource(u"Cam");
  server->AddFrameSource(u"Cam 2");
  ASSERT_TRUE(std::filesystem::create_directory("Stat_Cam_2.csv"));
  clock.utcOffsetMin = 0;
  testing::internal::CaptureStderr();
  Start(1000);
  TickAfter(1000);  // the row of line 3
  clock.utcOffsetMin = 60;
  TickAfter(1000);  // line 4, an hour ahead
  clock.system100ns += 5 * 10000000LL;
  TickAfter(1000);  // line 5, the system time 5 s ahead
#if !defined(_WIN32)
  // An open file cannot be deleted on Windows.
  ASSERT_TRUE(std::filesystem::remove("times.csv"));
  TickAfter(1000);
#endif
  logger->StopLogging();
  testing::internal::GetCapturedStderr();
  const std::vector<json> events = JournalEvents();

  const std::vector<json> zones = Named(events, "zone_change");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["before_min"], 0);
  EXPECT_EQ(zones[0]["after_min"], 60);
  EXPECT_EQ(zones[0]["line"], 4);
  const std::vector<json> steps = Named(events, "clock_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["size_ms"], 5000);
  EXPECT_EQ(steps[0]["line"], 5);

  const std::vector<json> opens = Named(events, "open_failed");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["file"], "Stat_Cam_2.csv");
#if defined(_WIN32)
  EXPECT_EQ(opens[0]["errno"], EACCES);  // the runtime's errno for a folder
#else
  EXPECT_EQ(opens[0]["errno"], EISDIR);
#endif
  EXPECT_EQ(opens[0]["text"].get<std::string>().rfind("Can't open file 'Stat_Cam_2.csv'", 0), 0u);
#if !defined(_WIN32)
  const std::vector<json> writes = Named(events, "write_failed");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["file"], "times.csv");
  EXPECT_EQ(writes[0]["reason"], "file deleted");
  EXPECT_EQ(writes[0]["text"], "Can't write file 'times.csv': file deleted");
#endif
  // Said as events, no message repeats them.
  for (const json& message : Named(events, "message")) {
    EXPECT_EQ(message["text"].get<std::string>().find("Can't "), std::string::npos) << message;
  }
}
