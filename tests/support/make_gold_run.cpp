// Writes the gold run folder of the report tests into the working directory:
// ten minutes of the simulated device server through the logger, on a clock
// that runs simulated time (so it takes a second), crossing midnight UTC.
// What the files must show, set here:
// - the system time runs +50 ppm against the monotonic clock, the tick
//   counter -30 ppm;
// - the time source is 25 ms ahead of the system time and gains 20 ppm
//   on it, and steps back 500 ms after 300 s;
// - "Cam B" and "Input 2" drop 0.2 % of their frames, "Input 2" stalls for 300 ms
//   every two minutes; step-over capture at 10 ms.
// Regenerate with scripts/make-gold-run.sh.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "logger/logger_state.h"
#include "platform/com_runtime.h"
#include "simserver/simserver.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kSimConfig[] =
    "time  \"NTP\"     offset_ms=25 drift_ppm=20 jump_ms=-500 jump_after_s=300\n"
    "frame \"Cam A\"   rate=25 seed=1\n"
    "frame \"Cam B\"   rate=29.97 jitter_us=2000 drop=0.002 seed=2\n"
    "frame \"Input 2\" rate=59.94 drop=0.002 stall_every_ms=120000 stall_ms=300 seed=4\n";

constexpr int64_t kSystemStart = 17096829000000000;  // 2024-03-05 23:55:00 UTC, 100 ns since 1970
constexpr int64_t kMonotonicStart = 7'000'000'000;
constexpr uint32_t kTickStart = 5000;
constexpr double kSystemPpm = 50;
constexpr double kTickPpm = -30;
constexpr int64_t kRunNs = 600'000'000'000;
constexpr int64_t kTickNs = 20'000'000;

class QuietWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t) override {}
  void StopTimer(uint32_t) override {}
  void SetStatusText(const std::string&) override {}
};

// Every clock at `elapsedNs` of the monotonic clock since the start.
void SetClocks(FakeClock& clock, int64_t elapsedNs) {
  clock.monotonicNs = kMonotonicStart + elapsedNs;
  clock.system100ns =
      kSystemStart + std::llround(static_cast<double>(elapsedNs) * (1 + kSystemPpm * 1e-6) / 100);
  clock.tickMs = kTickStart + static_cast<uint32_t>(std::floor(static_cast<double>(elapsedNs) *
                                                               (1 + kTickPpm * 1e-6) / 1e6));
}

}  // namespace

int main() {
  PinTimeZone("UTC0");
  const std::string runDir = std::filesystem::current_path().string();
  ScopedTempDir config;  // enters it; the run goes back to runDir
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (config.path() + "/none").c_str(), 1);
  std::filesystem::create_directories(config.path() + "/tiklo");
  std::ofstream(config.path() + "/tiklo/simserver.conf") << kSimConfig;

  void* library = dlopen(SIMSERVER_PATH, RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "make_gold_run: %s\n", dlerror());
    return 1;
  }
  auto registerServer = reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"));
  auto setClock = reinterpret_cast<SimServerSetClockFn>(dlsym(library, "SimServerSetClock"));
  if (registerServer == nullptr || setClock == nullptr || registerServer() != S_OK) {
    std::fprintf(stderr, "make_gold_run: cannot register the simulated server\n");
    return 1;
  }
  std::filesystem::current_path(runDir);

  FakeClock clock;
  SetClocks(clock, 0);
  setClock(&clock);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int status = 0;
  {
    QuietWindow window;
    // Waits long enough that the simulator always answers within them.
    LoggerState logger(window, clock, ServerCallLimits{60000, 60000, 60000, 1000});
    logger.SetPeriodMs(1000);
    const std::string error = logger.StartLogging();
    if (!error.empty()) {
      std::fprintf(stderr, "make_gold_run: %s\n", error.c_str());
      status = 1;
    } else {
      logger.ArmCaptures(10);
      for (int64_t elapsed = kTickNs; elapsed <= kRunNs; elapsed += kTickNs) {
        SetClocks(clock, elapsed);
        logger.OnTick();
      }
    }
    logger.StopLogging();
  }
  CoUninitialize();
  setClock(nullptr);
  std::filesystem::current_path(config.path());  // so that it can go
  return status;
}
