// The logger's tick: 32 devices with 16 new stamps each, capture armed, no
// row due. Goal: at most 15 µs per tick.
#include <benchmark/benchmark.h>

#include "logger/logger_state.h"
#include "platform/com_runtime.h"
#include "tests/fake_server.h"
#include "tests/test_support.h"

namespace {

class NoWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t) override {}
  void StopTimer(uint32_t) override {}
  void SetStatusText(const std::string&) override {}
};

void BM_TickWithoutRow(benchmark::State& state) {
  ScopedTempDir dir;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    FakeServer server;
    for (int i = 0; i < kMaxDevices; ++i) {
      FakeDevice& device =
          server.AddFrameSource(u"Cam " + std::u16string{static_cast<char16_t>(u'a' + i / 26),
                                                         static_cast<char16_t>(u'a' + i % 26)});
      device.framesPerCall = 16;
      device.firstTime = 133541209210000000;
    }
    server.AddTimeSource(u"Clock");
    FakeClock clock;
    NoWindow window;
    LoggerState logger(window, clock);
    logger.SetPeriodMs(60000);
    if (!logger.StartLogging().empty()) state.SkipWithError("set-up failed");
    logger.ArmCaptures(1);

    int ticks = 0;
    for (auto _ : state) {
      logger.OnTick();
      // A row now and then keeps the step stores within their capacity; it is
      // not what is measured.
      if (++ticks % 64 == 0) {
        state.PauseTiming();
        clock.tickMs += 60000;
        logger.OnTick();
        state.ResumeTiming();
      }
    }
    logger.StopLogging();
  }
  CoUninitialize();
}
BENCHMARK(BM_TickWithoutRow)->Unit(benchmark::kMicrosecond);

}  // namespace
