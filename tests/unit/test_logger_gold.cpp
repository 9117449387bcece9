// A whole scripted run, every file it writes compared byte for byte with the
// gold copy in tests/gold/: two cameras with arrival jitter, two dropped
// frames, a late frame, a time source, rows every second and step-over
// capture at 10 ms. The run's journal too, once the fields that name the
// machine (host, pid, the zone's name) are made "HOST", 0 and "ZONE". A
// second run, of cameras whose server gives capture times, is compared
// with tests/gold/latency/.
//
// After a deliberate change of the output, rewrite the gold files with
//   TIKLO_REWRITE_GOLD=1 build-test/tests/test_logger_gold
// and review the difference (git diff tests/gold) before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/host_name.h"
#include "platform/local_time.h"
#include "platform/process_id.h"

#include "tests/support/logger_fixture.h"

namespace {

const char* const kOutputs[] = {"times.csv", "Stat_Cam_A.csv", "Stat_Cam_B.csv",
                                "Time10ms_Cam_A.csv", "Time10ms_Cam_B.csv"};

// The journal with this machine's name, this process's id and the zone's
// name (the system's on Windows) made "HOST", 0 and "ZONE".
std::string MachineFreeJournal() {
  std::string text = ReadFile("events.jsonl");
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("\"host\":\"" + HostName() + "\"", "\"host\":\"HOST\"");
  replace("\"pid\":" + std::to_string(ProcessId()) + ",", "\"pid\":0,");
  replace("\"zone\":{\"name\":\"" + TimeZoneName(kSystemBase) + "\"",
          "\"zone\":{\"name\":\"ZONE\"");
  return text;
}

}  // namespace

TEST_F(LoggerTest, ScriptedRunMatchesTheGoldFiles) {
  server->AddTimeSource(u"NTP");
  FakeDevice& camA = server->AddFrameSource(u"Cam A", 25.0);
  FakeDevice& camB = server->AddFrameSource(u"Cam B", 50.0);
  camA.framesPerCall = 1;
  camB.framesPerCall = 2;
  camA.firstTime = kFileTimeBase;
  camB.firstTime = kFileTimeBase + 3 * k100nsPerMs;
  // What a server without ICaptureTimes leaves in the field is never read.
  camA.reserved = [](int64_t frame, int64_t) { return frame * 7919 - 1; };
  camB.reserved = [](int64_t, int64_t arrival) { return arrival - 20 * k100nsPerMs; };
  server->ntpTime = kFileTimeBase + 25 * k100nsPerMs;

  Start(1000);
  logger->ArmCaptures(10);
  for (int i = 0; i < 75; ++i) {
    camA.firstTime = kFileTimeBase + (i % 4) * 1500;  // up to 0.45 ms late
    if (i == 30) camA.nextFrame += 2;                 // two frames lost
    if (i == 50) camB.firstTime += 15 * k100nsPerMs;  // 15 ms late from here on
    server->ntpTime += 40 * k100nsPerMs;
    TickAfter(40);
  }
  logger->StopLogging();

  const bool rewrite = std::getenv("TIKLO_REWRITE_GOLD") != nullptr;
  for (const char* name : kOutputs) {
    SCOPED_TRACE(name);
    const std::string gold = std::string(GOLD_DIR) + "/" + name;
    if (rewrite) {
      std::filesystem::copy_file(name, gold, std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(ReadFile(name), ReadFile(gold));
  }
  const std::string journal = MachineFreeJournal();
  const std::string gold = std::string(GOLD_DIR) + "/events.jsonl";
  if (rewrite) std::ofstream(gold, std::ios::binary) << journal;
  EXPECT_EQ(journal, ReadFile(gold));
  EXPECT_FALSE(std::filesystem::exists("Latency_Cam_A.csv"));
  EXPECT_FALSE(std::filesystem::exists("Latency_Cam_B.csv"));
}

// Cam A's capture times show a delay of 20 to 24 ms by its own clock, 5 ms
// ahead of the host's, so 15 to 19 ms; from frame 40 to 59 only every
// second frame has one, and frames 80 to 134 none: a row that says so. The
// time source answers nothing in the third row: its offset is the system
// clock's. Cam B may carry capture times but never does, Cam C's server
// says it never will though its field holds some: neither has a file.
TEST_F(LoggerTest, CaptureTimesMatchTheLatencyGoldFiles) {
  server->captureTimes = true;
  server->AddTimeSource(u"NTP");
  FakeDevice& camA = server->AddFrameSource(u"Cam A", 25.0);
  FakeDevice& camB = server->AddFrameSource(u"Cam B", 25.0);
  FakeDevice& camC = server->AddFrameSource(u"Cam C", 25.0);
  for (FakeDevice* cam : {&camA, &camB, &camC}) {
    cam->framesPerCall = 1;
    cam->firstTime = kFileTimeBase;
  }
  camA.hasCaptureTimes = S_OK;
  camB.hasCaptureTimes = S_OK;
  camA.reserved = [](int64_t frame, int64_t arrival) -> int64_t {
    if ((frame >= 40 && frame < 60 && frame % 2 == 1) || (frame >= 80 && frame < 135)) return 0;
    return arrival - (20 + frame % 5) * k100nsPerMs + 5 * k100nsPerMs;
  };
  camC.reserved = [](int64_t, int64_t arrival) { return arrival - 30 * k100nsPerMs; };
  // 3.2 ms ahead of the system clock.
  server->ntpTime = FileTimeFromSystem(clock.system100ns).ticks + 32000;

  Start(1000);
  for (int i = 0; i < 175; ++i) {
    server->ntpResult = i >= 50 && i < 75 ? E_FAIL : S_OK;
    server->ntpTime += 40 * k100nsPerMs;
    TickAfter(40);
  }
  logger->StopLogging();
  EXPECT_EQ(server->HasCaptureTimesCalls(), 3);

  const bool rewrite = std::getenv("TIKLO_REWRITE_GOLD") != nullptr;
  for (const char* name :
       {"times.csv", "Stat_Cam_A.csv", "Stat_Cam_B.csv", "Stat_Cam_C.csv", "Latency_Cam_A.csv"}) {
    SCOPED_TRACE(name);
    const std::string gold = std::string(GOLD_DIR) + "/latency/" + name;
    if (rewrite) {
      std::filesystem::create_directories(std::string(GOLD_DIR) + "/latency");
      std::filesystem::copy_file(name, gold, std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(ReadFile(name), ReadFile(gold));
  }
  EXPECT_FALSE(std::filesystem::exists("Latency_Cam_B.csv"));
  EXPECT_FALSE(std::filesystem::exists("Latency_Cam_C.csv"));
}
