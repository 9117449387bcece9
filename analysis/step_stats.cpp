#include "analysis/step_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "analysis/device_file.h"
#include "platform/local_time.h"

namespace {

// The Stat file's text: the header once per open, then one row per period.
constexpr char kStatHeader[] =
    "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;max10q; "
    "----------------------\n";
constexpr char kStatRow[] =
    "%d;%d-%02d-%02d;%02d:%02d:%02d;%03d; %d;%d; %lld;%lld; %lld;%lld;%lld;%lld;%lld;%lld\n";

constexpr int32_t kMinRowSteps = 11;

// Stamps come from the device server, so differences of its numbers wrap
// rather than overflow.
int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// |a - b| is below 2^64 for any two 64-bit values, and its square below
// 2^128, so both fit unsigned types exactly.
unsigned __int128 SquaredDistance(int64_t a, int64_t b) {
  const uint64_t d = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                            : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return static_cast<unsigned __int128>(d) * d;
}

// The values at the zero-based ranks lo < hi of values[0, n), as a sort would
// place them; scratch holds n values.
//
// nth_element over a whole row mispredicts about every other comparison. The
// 10 % quantiles lie in the tails, so one pass without branches keeps only
// the values beyond two pivots taken from a sample, and the selections then
// work on about a fifth of the row. A pivot that misses (the sample was not
// typical of the row) falls back to selecting over the whole row.
void SelectTwo(const int64_t* values, size_t n, size_t lo, size_t hi, int64_t* scratch,
               int64_t* loValue, int64_t* hiValue) {
  constexpr size_t kSample = 256;
  constexpr size_t kMargin = 16;  // in sample ranks: some three standard errors
  const size_t loRank = lo * kSample / n + 1 + kMargin;
  const size_t hiRank = hi * kSample / n;
  if (n >= 4 * kSample && hiRank > loRank + kMargin) {
    int64_t sample[kSample];
    for (size_t i = 0; i < kSample; ++i) sample[i] = values[i * n / kSample + n / (2 * kSample)];
    std::nth_element(sample, sample + (hiRank - kMargin), sample + kSample);
    const int64_t hiPivot = sample[hiRank - kMargin];
    std::nth_element(sample, sample + loRank, sample + (hiRank - kMargin));
    const int64_t loPivot = sample[loRank];
    // Values up to loPivot gather from the front, those from hiPivot on from
    // the back. Ties with a pivot stay in its tail, so that rows of few
    // distinct steps do not miss.
    size_t below = 0;
    size_t aboveStart = n;
    if (loPivot < hiPivot) {
      for (size_t i = 0; i < n; ++i) {
        const int64_t x = values[i];
        scratch[below] = x;
        below += x <= loPivot;
        scratch[aboveStart - 1] = x;
        aboveStart -= x >= hiPivot;
      }
    }
    // The values up to loPivot are the row's smallest, so their ranks are
    // the row's ranks; likewise for the largest at the back.
    if (lo < below && hi >= aboveStart) {
      std::nth_element(scratch, scratch + lo, scratch + below);
      std::nth_element(scratch + aboveStart, scratch + hi, scratch + n);
      *loValue = scratch[lo];
      *hiValue = scratch[hi];
      return;
    }
  }
  std::copy_n(values, n, scratch);
  std::nth_element(scratch, scratch + hi, scratch + n);
  std::nth_element(scratch, scratch + lo, scratch + hi);  // the smaller lies below
  *loValue = scratch[lo];
  *hiValue = scratch[hi];
}

}  // namespace

void StepStats::OpenStats(const std::string& name, int32_t capacity) {
  char fileName[512];
  std::snprintf(fileName, sizeof fileName, "Stat_%s.csv", name.c_str());
  if (!OpenDeviceFile(file, SafeFileName(fileName))) return;
  // A rate the server reports as nonsense can make the capacity negative:
  // the store then starts empty and grows with the row.
  const size_t entries = static_cast<size_t>(std::max<int32_t>(capacity, 0));
  steps.resize(entries);
  scratch.resize(entries);
  cnt = -1;
  drops = 0;
  file.Write(kStatHeader);
}

void StepStats::GrowStore() {
  const size_t entries = std::max<size_t>(steps.size() * 2, 64);
  steps.resize(entries);
  scratch.resize(entries);
}

void StepStats::AddStep(int64_t frame, int64_t time) {
  if (!file.IsOpen()) return;
  if (cnt < 0) {
    lastFrame = frame;
    lastTime = time;
    cnt = 0;
    return;
  }
  const int64_t d = WrappingSub(frame, lastFrame);
  int64_t step = WrappingSub(time, lastTime);
  int64_t missing = 0;
  if (d > 1) {
    step /= d;
    missing = d - 1;
  }
  if (static_cast<size_t>(cnt) == steps.size()) GrowStore();
  if (cnt == 0) {
    frame0 = lastFrame;
    filetime0 = lastTime;
    drops = 0;
    minStep = step;
    maxStep = step;
    stepSum = step;
  } else {
    if (step < minStep) minStep = step;
    if (step > maxStep) maxStep = step;
    stepSum += step;
  }
  // drops is never negative, so the sum below cannot overflow 64 bits.
  drops = static_cast<int32_t>(
      std::min<int64_t>(int64_t{drops} + std::min<int64_t>(missing, INT32_MAX), INT32_MAX));
  steps[static_cast<size_t>(cnt)] = step;
  lastFrame = frame;
  lastTime = time;
  ++cnt;
}

void StepStats::FlushRow() {
  if (!file.IsOpen() || cnt < kMinRowSteps) return;
  const size_t n = static_cast<size_t>(cnt);

  // The mean of 64-bit steps plus half a step fits 64 bits again.
  const int64_t mean = static_cast<int64_t>((stepSum + cnt / 2) / cnt);

  // A stalled device makes single steps of minutes whose squares no longer
  // add up in 64 bits; 128 bits hold them, saturating only for steps of
  // centuries.
  unsigned __int128 squares = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned __int128 sq = SquaredDistance(steps[k], mean);
    squares += sq;
    if (squares < sq) squares = ~static_cast<unsigned __int128>(0);
  }
  const unsigned __int128 variance = squares / n;
  const double root = std::sqrt(static_cast<double>(variance)) + 0.499;
  const int64_t disp = root >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(root);

  // Subtracting the mean keeps the order, so the quantiles of the deviations
  // are those of the steps.
  const size_t l = std::max<size_t>(1, n / 10);
  int64_t lowQuantile = 0;
  int64_t highQuantile = 0;
  SelectTwo(steps.data(), n, l, n - l, scratch.data(), &lowQuantile, &highQuantile);

  ++rowNumber;
  LocalTime t;  // zeros when the conversion fails
  FileTimeToLocal(filetime0, &t);
  file.Print(kStatRow, rowNumber, t.year, t.month, t.day, t.hour, t.minute, t.second,
             t.millisecond, cnt, drops, static_cast<long long>(frame0),
             static_cast<long long>(filetime0), static_cast<long long>(mean),
             static_cast<long long>(Saturate(__int128{minStep} - mean)),
             static_cast<long long>(Saturate(__int128{maxStep} - mean)),
             static_cast<long long>(disp),
             static_cast<long long>(Saturate(__int128{lowQuantile} - mean)),
             static_cast<long long>(Saturate(__int128{highQuantile} - mean)));
  cnt = 0;
}

void StepStats::CloseStats() { file.Close(); }
