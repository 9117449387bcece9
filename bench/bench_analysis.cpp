#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "platform/output_file.h"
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
  StepScratch scratch;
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
      stats.FlushRow(scratch);
      inRow = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepStatsAddStep);

// The rows the selection goal is set on: a minute at 240 fps, jittered
// steps (arg 0) or even steps with a late frame now and then (arg 1).
std::vector<int64_t> MinuteOfSteps(bool even) {
  std::vector<int64_t> steps;
  for (int64_t frame = 1; frame <= kMinuteAt240 - 64; ++frame) {
    steps.push_back(kStep240 + (even ? (frame % 101 == 0 ? 5000 : 0) : Jitter(frame)));
  }
  return steps;
}

// A row's figures (mean, extremes, dispersion, quantiles), without the file.
void BM_StepStatsRowFigures(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepStats stats;
  StepScratch scratch;
  stats.OpenStats("Bench", kMinuteAt240);
  int64_t frame = 0;
  int64_t time = kT0;
  stats.AddStep(frame, time);
  for (int64_t step : MinuteOfSteps(state.range(0) == 1)) stats.AddStep(++frame, time += step);
  for (auto _ : state) benchmark::DoNotOptimize(stats.RowFigures(scratch));
}
BENCHMARK(BM_StepStatsRowFigures)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The peer: two nth_element calls on a copy of the same steps, the least a
// selection of both quantiles costs that way.
void BM_TwoNthElements(benchmark::State& state) {
  const std::vector<int64_t> steps = MinuteOfSteps(state.range(0) == 1);
  std::vector<int64_t> copy(steps.size());
  const size_t n = steps.size();
  const size_t l = n / 10;
  for (auto _ : state) {
    std::copy(steps.begin(), steps.end(), copy.begin());
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(n - l), copy.end());
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(l),
                     copy.begin() + static_cast<ptrdiff_t>(n - l));
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_TwoNthElements)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A whole row written: figures, text and the flush.
void BM_StepStatsFlushRow(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepStats stats;
  StepScratch scratch;
  stats.OpenStats("Bench", kMinuteAt240);
  const std::vector<int64_t> steps = MinuteOfSteps(false);
  int64_t frame = 0;
  int64_t time = kT0;
  stats.AddStep(frame, time);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t step : steps) stats.AddStep(++frame, time += step);
    state.ResumeTiming();
    stats.FlushRow(scratch);
  }
}
BENCHMARK(BM_StepStatsFlushRow)->Unit(benchmark::kMicrosecond);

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

namespace {

// One step-over line as the capture writes it, and the same bytes through
// vsnprintf, the peer for the goal of half its time.
void BM_StepLineWritten(benchmark::State& state) {
  ScopedTempDir dir;
  StepCapture capture;
  capture.ResetCapture("Bench", kPeriod25);
  capture.ArmCapture(1);
  int64_t frame = 0;
  int64_t time = kT0;
  // A deviation at every stamp keeps the window open: one line per stamp.
  for (auto _ : state) {
    ++frame;
    time += 2 * kPeriod25;
    capture.AddStamp(frame, time, 123456789012 + frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepLineWritten);

void BM_StepLineVsnprintf(benchmark::State& state) {
  ScopedTempDir dir;
  OutputFile file;
  file.Open("Time1ms_Bench.csv");
  int32_t line = 0;
  int64_t frame = 0;
  int64_t time = kT0;
  for (auto _ : state) {
    ++frame;
    time += 2 * kPeriod25;
    file.Print("%d;%lld;%lld;%lld;\n", ++line, static_cast<long long>(frame),
               static_cast<long long>(time), static_cast<long long>(123456789012 + frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepLineVsnprintf);

}  // namespace
