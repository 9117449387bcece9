#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "platform/output_file.h"
#include "tests/support/test_support.h"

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

// The rows the figures' goal is set on, as steps. Each shape is measured at
// 50, 1,440 and 14,464 steps (a minute at 240 fps).
enum class Shape { kJittered, kEvenLate, kHeavyTailed, kTwoValues, kUniform };
struct ShapeName {
  Shape shape;
  const char* name;
};
constexpr ShapeName kShapes[] = {
    {Shape::kJittered, "jittered"},      {Shape::kEvenLate, "even_late"},
    {Shape::kHeavyTailed, "heavy_tail"}, {Shape::kTwoValues, "two_values"},
    {Shape::kUniform, "uniform"},
};
constexpr int32_t kRowLengths[] = {50, 1440, 14464};
// Rows of one shape and length taken in turn: timed on one row again and
// again, a comparison sort's branches would be learnt by the predictor, and
// the peer flattered.
constexpr size_t kRowsInTurn = 16;

// `scale` widens the jitter or spread, in thousandths; `seed` draws the row.
std::vector<int64_t> RowOfSteps(Shape shape, int32_t n, uint64_t seed, int64_t scale = 1000) {
  std::mt19937_64 random(20240305 + seed);
  const auto uniform = [&](int64_t below) {
    return static_cast<int64_t>(random() % static_cast<uint64_t>(below));
  };
  std::vector<int64_t> steps(static_cast<size_t>(n), kStep240);
  switch (shape) {
    case Shape::kJittered: {
      // Stamps 0-1 ms after the frame's nominal time: steps spread over 2 ms.
      int64_t last = 0;
      for (int64_t& step : steps) {
        const int64_t late = uniform(10000 * scale / 1000);
        step = kStep240 + late - last;
        last = late;
      }
      break;
    }
    case Shape::kEvenLate:
      // A frame in 101 0.5 ms late: a longer step, then a shorter one.
      for (size_t k = 0; k + 1 < steps.size(); ++k) {
        if (uniform(101) == 0) {
          steps[k] += 5000;
          steps[k + 1] -= 5000;
        }
      }
      break;
    case Shape::kHeavyTailed:
      // Lateness of 10 us / u for u uniform in (0, 1]: a tenth of the steps
      // 100 us late or more, a hundredth 1 ms, now and then seconds.
      for (int64_t& step : steps) {
        step += std::min<int64_t>(100000000, 100 * 1000000 / (uniform(1000000) + 1) - 100);
      }
      break;
    case Shape::kTwoValues:
      // A dropped frame in about three steps out of ten.
      for (int64_t& step : steps) step = uniform(10) < 3 ? 2 * kStep240 : kStep240;
      break;
    case Shape::kUniform: {
      // Spread over n - 1 units, just fewer than the row has steps (times
      // `scale`).
      const int64_t spread = (n - 1) * scale / 1000;
      for (int64_t& step : steps) step = kStep240 - n / 2 + uniform(spread + 1);
      steps[0] = kStep240 - n / 2;
      steps[1] = kStep240 - n / 2 + spread;
      break;
    }
  }
  return steps;
}

std::vector<std::vector<int64_t>> RowsInTurn(Shape shape, int32_t n, int64_t scale = 1000) {
  std::vector<std::vector<int64_t>> rows;
  for (uint64_t seed = 0; seed < kRowsInTurn; ++seed) {
    rows.push_back(RowOfSteps(shape, n, seed, scale));
  }
  return rows;
}

// A row's figures (mean, extremes, dispersion, quantiles), without the file.
void RowFigures(benchmark::State& state, const std::vector<std::vector<int64_t>>& rows) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  std::vector<StepStats> stats(rows.size());
  StepScratch scratch;
  for (size_t r = 0; r < rows.size(); ++r) {
    stats[r].OpenStats("Bench" + std::to_string(r), kMinuteAt240);
    int64_t frame = 0;
    int64_t time = kT0;
    stats[r].AddStep(frame, time);
    for (int64_t step : rows[r]) stats[r].AddStep(++frame, time += step);
  }
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats[r].RowFigures(scratch));
    r = (r + 1) % rows.size();
  }
}

// The peers: two nth_element calls on a copy of the same steps, the least a
// selection of both quantiles costs that way, and one read of the steps.
void TwoNthElements(benchmark::State& state, const std::vector<std::vector<int64_t>>& rows) {
  const size_t n = rows[0].size();
  const size_t l = n / 10;
  std::vector<int64_t> copy(n);
  size_t r = 0;
  for (auto _ : state) {
    std::copy(rows[r].begin(), rows[r].end(), copy.begin());
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(n - l), copy.end());
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(l),
                     copy.begin() + static_cast<ptrdiff_t>(n - l));
    benchmark::DoNotOptimize(copy.data());
    r = (r + 1) % rows.size();
  }
}

void ReadSteps(benchmark::State& state, const std::vector<std::vector<int64_t>>& rows) {
  size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rows[r].data());
    benchmark::DoNotOptimize(std::accumulate(rows[r].begin(), rows[r].end(), int64_t{0}));
    r = (r + 1) % rows.size();
  }
}

// Each shape and length with its peers side by side; then the rows whose
// spread grows by 1 %, which must cost about the same.
const bool kRowFiguresRegistered = [] {
  for (const ShapeName& shape : kShapes) {
    for (int32_t n : kRowLengths) {
      const std::string suffix = std::string("/") + shape.name + "/" + std::to_string(n);
      const auto rows = RowsInTurn(shape.shape, n);
      benchmark::RegisterBenchmark(("BM_RowFigures" + suffix).c_str(), RowFigures, rows);
      benchmark::RegisterBenchmark(("BM_TwoNthElements" + suffix).c_str(), TwoNthElements, rows);
      benchmark::RegisterBenchmark(("BM_ReadSteps" + suffix).c_str(), ReadSteps, rows);
    }
  }
  // A spread 1 % wider must cost about the same.
  for (const ShapeName& shape : {kShapes[4], kShapes[0]}) {
    for (int64_t scale : {1000, 1010}) {
      benchmark::RegisterBenchmark(("BM_RowFiguresSpread/" + std::string(shape.name) + "/" +
                                    std::to_string(scale) + "_permille")
                                       .c_str(),
                                   RowFigures, RowsInTurn(shape.shape, 14464, scale));
    }
  }
  return true;
}();

// A whole row written: figures, text and the flush.
void BM_StepStatsFlushRow(benchmark::State& state) {
  ScopedTempDir dir;  // the files written go to a fresh directory
  StepStats stats;
  StepScratch scratch;
  stats.OpenStats("Bench", kMinuteAt240);
  const std::vector<int64_t> steps = RowOfSteps(Shape::kJittered, kMinuteAt240 - 64, 0);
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
