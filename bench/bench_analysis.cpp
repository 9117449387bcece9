#include <cstdint>

#include <benchmark/benchmark.h>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "tests/test_support.h"

namespace {

constexpr int64_t kT0 = 133541076301230000;
// A minute of a 240 fps source, the largest row the store is sized for.
constexpr int32_t kMinuteAt240 = 240 * 60 + 64;
constexpr int64_t kStep240 = 41667;
constexpr int64_t kPeriod25 = 400000;

// A step near the nominal one with a few units of jitter.
int64_t Jitter(int64_t frame) {
  return static_cast<int64_t>((static_cast<uint64_t>(frame) * 2654435761u) % 97) - 48;
}

void BM_StepStatsAddStep(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepStats stats;
  stats.OpenStats("Bench", kMinuteAt240);
  int64_t frame = 0;
  int64_t time = kT0;
  int32_t inRow = 0;
  for (auto _ : state) {
    ++frame;
    time += kStep240 + Jitter(frame);
    stats.AddStep(frame, time);
    if (++inRow == kMinuteAt240 - 64) {
      state.PauseTiming();
      stats.FlushRow();
      inRow = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepStatsAddStep);

// Arg 0: jittered steps. Arg 1: even steps with rare outliers, where the
// sampled pivots coincide and the selection runs over the whole row.
void BM_StepStatsFlushRow(benchmark::State& state) {
  const bool even = state.range(0) == 1;
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepStats stats;
  stats.OpenStats("Bench", kMinuteAt240);
  int64_t frame = 0;
  int64_t time = kT0;
  stats.AddStep(frame, time);
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t k = 0; k < kMinuteAt240 - 64; ++k) {
      ++frame;
      time += kStep240 + (even ? (frame % 101 == 0 ? 5000 : 0) : Jitter(frame));
      stats.AddStep(frame, time);
    }
    state.ResumeTiming();
    stats.FlushRow();
  }
}
BENCHMARK(BM_StepStatsFlushRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Regular stamps with checking on: nothing is written.
void BM_StepCaptureAddStampWatching(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepCapture capture;
  capture.ResetCapture("Bench", kPeriod25);
  capture.ArmCapture(1);
  int64_t frame = 0;
  int64_t time = kT0;
  for (auto _ : state) {
    ++frame;
    time += kPeriod25 + Jitter(frame);
    capture.AddStamp(frame, time, frame * 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepCaptureAddStampWatching);

// A deviation every 49 stamps: every stamp is written, each window with its
// header, its 24 earlier stamps and a flush.
void BM_StepCaptureAddStampInWindows(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepCapture capture;
  capture.ResetCapture("Bench", kPeriod25);
  capture.ArmCapture(1);
  int64_t frame = 0;
  int64_t time = kT0;
  for (auto _ : state) {
    ++frame;
    time += frame % 49 == 0 ? 2 * kPeriod25 : kPeriod25;
    capture.AddStamp(frame, time, frame * 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepCaptureAddStampInWindows);

}  // namespace
