// A whole scripted run, every file it writes compared byte for byte with the
// gold copy in tests/gold/: two cameras with arrival jitter, two dropped
// frames, a late frame, a time source, rows every second and step-over
// capture at 10 ms.
//
// After a deliberate change of the output, rewrite the gold files with
//   TIKLO_REWRITE_GOLD=1 build-test/tests/test_logger_gold
// and review the difference (git diff tests/gold) before committing it.
#include <cstdlib>
#include <filesystem>

#include "tests/logger_fixture.h"

namespace {

const char* const kOutputs[] = {"times.csv", "Stat_Cam_A.csv", "Stat_Cam_B.csv",
                                "Time10ms_Cam_A.csv", "Time10ms_Cam_B.csv"};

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
}
