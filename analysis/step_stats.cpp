#include "analysis/step_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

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

// The row's figures from its steps: the sum of squared deviations from
// `mean` and the values at the zero-based ranks lo < hi, as a sort would
// place them.
struct Spread {
  unsigned __int128 squares = 0;
  int64_t low = 0;
  int64_t high = 0;
};

// Steps of a row lie close together, so counting them by value finds both
// ranks and the squares in two passes without comparing steps. Only for a
// spread below n, so that the counts cost less than a copy of the row.
Spread CountSpread(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread, int64_t mean,
                   size_t lo, size_t hi, uint32_t* counts) {
  std::fill_n(counts, spread + 1, 0);
  // Runs of equal steps are counted in a register: incrementing one count
  // over and over would wait on its own store every time.
  int64_t runValue = steps[0];
  uint32_t run = 0;
  for (size_t k = 0; k < n; ++k) {
    if (steps[k] != runValue) {
      counts[static_cast<uint64_t>(runValue - minStep)] += run;
      runValue = steps[k];
      run = 0;
    }
    ++run;
  }
  counts[static_cast<uint64_t>(runValue - minStep)] += run;
  Spread s;
  size_t below = 0;
  for (uint64_t v = 0; v <= spread; ++v) {
    const uint32_t c = counts[v];
    if (c == 0) continue;
    // The mean lies within a unit of [minStep, maxStep], so |d| <= spread + 1
    // < 2^31 and d * d fits 64 bits.
    const int64_t d = minStep + static_cast<int64_t>(v) - mean;
    s.squares += static_cast<unsigned __int128>(static_cast<uint64_t>(d * d)) * c;
    if (below <= lo && lo < below + c) s.low = minStep + static_cast<int64_t>(v);
    if (below <= hi && hi < below + c) s.high = minStep + static_cast<int64_t>(v);
    below += c;
  }
  return s;
}

// The most buckets a wide row is counted into: few enough that their
// counts stay in the first-level cache. Short rows get fewer, about one per
// step, so that clearing and scanning the counts costs no more than the row.
constexpr size_t kMaxBuckets = 2048;

// Wider rows: each step counted into the bucket (step - minStep) >> shift,
// an exact unsigned shift, so the bucket keeps the order of the steps and,
// with the shift chosen for the spread, lies below `buckets` for any 64-bit
// steps. Only the steps of the one or two buckets holding the ranks are
// then copied and selected among.
Spread BucketSpread(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread, int64_t mean,
                    size_t lo, size_t hi, uint32_t* counts, int64_t* copy) {
  const size_t buckets = std::min(kMaxBuckets, std::bit_ceil(n));
  int shift = 0;
  while ((spread >> shift) >= buckets) ++shift;
  std::fill_n(counts, buckets, 0);
  const uint64_t base = static_cast<uint64_t>(minStep);
  Spread s;
  if (spread < (uint64_t{1} << 31) - 1) {
    // The mean lies within a unit of [minStep, maxStep], so |d| < 2^31 and
    // d * d fits 64 bits.
    for (size_t k = 0; k < n; ++k) {
      ++counts[(static_cast<uint64_t>(steps[k]) - base) >> shift];
      const int64_t d = steps[k] - mean;
      s.squares += static_cast<uint64_t>(d * d);
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      ++counts[(static_cast<uint64_t>(steps[k]) - base) >> shift];
      const unsigned __int128 sq = SquaredDistance(steps[k], mean);
      s.squares += sq;
      if (s.squares < sq) s.squares = ~static_cast<unsigned __int128>(0);
    }
  }
  // The buckets holding ranks lo and hi, and how many steps lie below each.
  size_t bucketLo = 0;
  size_t bucketHi = 0;
  size_t belowLo = 0;
  size_t belowHi = 0;
  size_t below = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t c = counts[b];
    if (below <= lo && lo < below + c) {
      bucketLo = b;
      belowLo = below;
    }
    if (below <= hi && hi < below + c) {
      bucketHi = b;
      belowHi = below;
      break;
    }
    below += c;
  }
  // The steps of bucketLo go to the front of the copy, those of bucketHi
  // (when it is another) after them; every step is stored and kept only when
  // it belongs, which costs less than a branch that guesses. Each part has
  // one spare entry for the store after its last step: n + 2 in all.
  int64_t* lowPart = copy;
  // With one bucket for both, the stores of the second part go to the last
  // entry and are never read.
  int64_t* highPart = bucketHi == bucketLo ? copy + n + 1 : copy + counts[bucketLo] + 1;
  size_t inLow = 0;
  size_t inHigh = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t b = (static_cast<uint64_t>(steps[k]) - base) >> shift;
    lowPart[inLow] = steps[k];
    inLow += b == bucketLo;
    highPart[inHigh] = steps[k];
    inHigh += b == bucketHi && bucketHi != bucketLo;
  }
  if (bucketHi == bucketLo) {
    std::nth_element(lowPart, lowPart + (hi - belowHi), lowPart + inLow);
    std::nth_element(lowPart, lowPart + (lo - belowLo), lowPart + (hi - belowHi));
    s.low = lowPart[lo - belowLo];
    s.high = lowPart[hi - belowHi];
  } else {
    std::nth_element(lowPart, lowPart + (lo - belowLo), lowPart + inLow);
    std::nth_element(highPart, highPart + (hi - belowHi), highPart + inHigh);
    s.low = lowPart[lo - belowLo];
    s.high = highPart[hi - belowHi];
  }
  return s;
}

}  // namespace

std::string FormatStatRow(const StepRow& row) {
  LocalTime t;  // zeros when the conversion fails
  FileTimeToLocal(row.filetime0, &t);
  char text[512];
  const int n =
      std::snprintf(text, sizeof text, kStatRow, row.rowNumber, t.year, t.month, t.day, t.hour,
                    t.minute, t.second, t.millisecond, row.cnt, row.drops,
                    static_cast<long long>(row.frame0), static_cast<long long>(row.filetime0.ticks),
                    static_cast<long long>(row.mean), static_cast<long long>(row.minStep),
                    static_cast<long long>(row.maxStep), static_cast<long long>(row.disp),
                    static_cast<long long>(row.min10q), static_cast<long long>(row.max10q));
  return std::string(text, static_cast<size_t>(std::clamp(n, 0, int{sizeof text} - 1)));
}

bool ParseStatRow(std::string_view line, StepRow* row) {
  // The writer's own format reads the row back; %n tells whether all of the
  // line was read.
  static const std::string scanFormat = std::string(kStatRow) + "%n";
  char text[512];
  if (line.size() >= sizeof text) return false;
  line.copy(text, line.size());
  text[line.size()] = '\0';
  int year, month, day, hour, minute, second, millisecond;
  long long frame0, filetime0, mean, minStep, maxStep, disp, min10q, max10q;
  StepRow r;
  int used = -1;
  const int fields =
      std::sscanf(text, scanFormat.c_str(), &r.rowNumber, &year, &month, &day, &hour, &minute,
                  &second, &millisecond, &r.cnt, &r.drops, &frame0, &filetime0, &mean, &minStep,
                  &maxStep, &disp, &min10q, &max10q, &used);
  if (fields != 18 || used != static_cast<int>(line.size())) return false;
  r.frame0 = frame0;
  r.filetime0 = FileTime{filetime0};
  r.mean = mean;
  r.minStep = minStep;
  r.maxStep = maxStep;
  r.disp = disp;
  r.min10q = min10q;
  r.max10q = max10q;
  *row = r;
  return true;
}

bool IsStatHeader(std::string_view line) {
  return line == std::string_view(kStatHeader, sizeof kStatHeader - 2);
}

int64_t* StepScratch::Values(size_t entries) {
  if (values.size() < entries) values.resize(entries);
  return values.data();
}

uint32_t* StepScratch::Counts(size_t entries) {
  if (counts.size() < entries) counts.resize(entries);
  return counts.data();
}

void StepStats::OpenStats(const std::string& name, int32_t capacity) {
  char fileName[512];
  std::snprintf(fileName, sizeof fileName, "Stat_%s.csv", name.c_str());
  if (!OpenDeviceFile(file, SafeFileName(fileName))) return;
  // A rate the server reports as nonsense can make the capacity negative:
  // the store then starts empty and grows with the row.
  steps.resize(static_cast<size_t>(std::max<int32_t>(capacity, 0)));
  cnt = -1;
  drops = 0;
  file.Write(kStatHeader);
  file.Flush();
}

void StepStats::GrowStore() { steps.resize(std::max<size_t>(steps.size() * 2, 64)); }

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

std::optional<StepRow> StepStats::RowFigures(StepScratch& scratch) const {
  if (!file.IsOpen() || cnt < kMinRowSteps) return std::nullopt;
  const size_t n = static_cast<size_t>(cnt);
  // The mean of 64-bit steps plus half a step fits 64 bits again.
  const int64_t mean = static_cast<int64_t>((stepSum + cnt / 2) / cnt);
  const size_t l = std::max<size_t>(1, n / 10);
  // maxStep >= minStep, so the difference taken unsigned is exact.
  const uint64_t spread = static_cast<uint64_t>(maxStep) - static_cast<uint64_t>(minStep);
  // Subtracting the mean keeps the order, so the quantiles of the deviations
  // are those of the steps.
  const Spread s =
      spread < n ? CountSpread(steps.data(), n, minStep, spread, mean, l, n - l, scratch.Counts(n))
                 : BucketSpread(steps.data(), n, minStep, spread, mean, l, n - l,
                                scratch.Counts(kMaxBuckets), scratch.Values(n + 2));

  // A stalled device makes single steps of minutes whose squares no longer
  // add up in 64 bits; 128 bits hold them, saturating only for steps of
  // centuries.
  const unsigned __int128 variance = s.squares / n;
  const double root = std::sqrt(static_cast<double>(variance)) + 0.499;

  StepRow row;
  row.rowNumber = rowNumber + 1;
  row.cnt = cnt;
  row.drops = drops;
  row.frame0 = frame0;
  row.filetime0 = FileTime{filetime0};
  row.mean = mean;
  row.minStep = Saturate(__int128{minStep} - mean);
  row.maxStep = Saturate(__int128{maxStep} - mean);
  row.disp = root >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(root);
  row.min10q = Saturate(__int128{s.low} - mean);
  row.max10q = Saturate(__int128{s.high} - mean);
  return row;
}

std::optional<StepRow> StepStats::FlushRow(StepScratch& scratch) {
  std::optional<StepRow> row = RowFigures(scratch);
  if (!row) return row;
  rowNumber = row->rowNumber;
  file.Write(FormatStatRow(*row));
  file.Flush();
  cnt = 0;
  return row;
}

void StepStats::CloseStats() { file.Close(); }
