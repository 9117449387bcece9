// The logger's tick: 32 devices with 16 new stamps each, capture armed, no
// row due. Goal: at most 15 µs per tick. Then what a tick costs the process
// in CPU with its wake-ups, on the real clock every 20 ms: waking alone, and
// a tick whose server calls are handed to the worker and waited for.
#include <benchmark/benchmark.h>

#include "logger/logger_state.h"
#include "platform/clock.h"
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

constexpr int64_t kTickNs = 20'000'000;

// The floor under any tick: the thread sleeps until the next 20 ms and wakes.
void BM_WakeEvery20ms(benchmark::State& state) {
  const Clock& clock = SystemClock();
  int64_t next = clock.MonotonicNs();
  for (auto _ : state) clock.WaitUntilNs(next += kTickNs);
}
BENCHMARK(BM_WakeEvery20ms)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(2);

// Two devices, as a live run of two sources, each with a frame a tick.
void BM_TickEvery20ms(benchmark::State& state) {
  ScopedTempDir dir;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    FakeServer server;
    for (char16_t name : {u'a', u'b'}) {
      FakeDevice& device = server.AddFrameSource(std::u16string(u"Cam ") + name);
      device.framesPerCall = 1;
      device.firstTime = 133541209210000000;
    }
    const Clock& clock = SystemClock();
    NoWindow window;
    LoggerState logger(window, clock);
    logger.SetPeriodMs(3600000);
    if (!logger.StartLogging().empty()) state.SkipWithError("set-up failed");
    int64_t next = clock.MonotonicNs();
    for (auto _ : state) {
      clock.WaitUntilNs(next += kTickNs);
      logger.OnTick();
    }
    logger.StopLogging();
  }
  CoUninitialize();
}
BENCHMARK(BM_TickEvery20ms)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(2);

}  // namespace
