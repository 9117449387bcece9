// The logger's tick: 32 devices with 16 new stamps each, capture armed, no
// row due, run as tiklo-cli runs it, on the server's thread, which makes the
// calls itself; its time is that thread's own CPU time in the tick. Goal: at
// most 5 µs. Then what a tick costs the process in CPU with its wake-ups, on
// the real clock every 20 ms: waking alone, and a tick on the caller's
// thread whose server calls are handed to the worker and waited for (the
// window's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <semaphore>

#include "logger/logger_state.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace {

class NoWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t) override {}
  void StopTimer(uint32_t) override {}
  void SetStatusText(const std::string&) override {}
};

int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A clock that stands still, whose wait for the next tick lets the
// benchmark run one tick at a time and counts the CPU the waiting thread
// spent in the tick before it.
class SteppedClock final : public Clock {
 public:
  uint32_t TickCountMs() const override { return tickMs; }
  int64_t MonotonicNs() const override { return 0; }
  int64_t SystemTime100ns() const override { return 133541209210000000 / 100; }
  int WaitUntilNs(int64_t) const override {
    if (!stepping) return 0;
    lastTickCpuNs = ThreadCpuNs() - tickStartCpuNs;
    ended.release();
    go.acquire();
    tickStartCpuNs = ThreadCpuNs();
    return 0;
  }
  // Runs one tick on the waiting thread; its CPU time, ns.
  int64_t Step() {
    go.release();
    ended.acquire();
    return lastTickCpuNs;
  }
  // Until the thread first waits.
  void AwaitFirstWait() { ended.acquire(); }
  // From now on a wait ends at once, and the waiting thread goes on.
  void RunFree() {
    stepping = false;
    go.release();
  }

  uint32_t tickMs = 0;

 private:
  std::atomic<bool> stepping{true};
  mutable std::binary_semaphore go{0};
  mutable std::binary_semaphore ended{0};
  mutable int64_t tickStartCpuNs = 0;
  mutable int64_t lastTickCpuNs = 0;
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
    SteppedClock clock;
    NoWindow window;
    LoggerState logger(window, clock);
    logger.SetPeriodMs(60000);
    if (!logger.StartLogging().empty()) state.SkipWithError("set-up failed");
    logger.ArmCaptures(1);
    if (!logger.TickOnServerThread()) state.SkipWithError("no ticks on the server's thread");
    clock.AwaitFirstWait();

    int ticks = 0;
    for (auto _ : state) {
      state.SetIterationTime(static_cast<double>(clock.Step()) / 1e9);
      // A row now and then keeps the step stores within their capacity; it is
      // not what is measured.
      if (++ticks % 64 == 0) {
        clock.tickMs += 60000;
        clock.Step();
      }
    }
    clock.RunFree();
    logger.StopLogging();
  }
  CoUninitialize();
}
BENCHMARK(BM_TickWithoutRow)->Unit(benchmark::kMicrosecond)->UseManualTime();

constexpr int64_t kTickNs = 20'000'000;

// The floor under any tick: the thread sleeps until the next 20 ms and wakes.
void BM_WakeEvery20ms(benchmark::State& state) {
  const Clock& clock = SystemClock();
  int64_t next = clock.MonotonicNs();
  for (auto _ : state) clock.WaitUntilNs(next += kTickNs);
}
BENCHMARK(BM_WakeEvery20ms)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(2);

// Two devices, as a live run of two sources, each with a frame a tick, the
// calls handed to the worker.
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
