// A whole scripted run, every file it writes compared byte for byte with the
// gold copy in tests/gold/: two cameras with arrival jitter, two dropped
// frames, a late frame, a time source, rows every second and step-over
// capture at 10 ms. The run's journal too, once the fields that name the
// machine (host, pid, the zone's name) are made "HOST", 0 and "ZONE".
//
// After a deliberate change of the output, rewrite the gold files with
//   TIKLO_REWRITE_GOLD=1 build-test/tests/test_logger_gold
// and review the difference (git diff tests/gold) before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/host_name.h"
#include "platform/process_id.h"
#include "platform/local_time.h"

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
}
