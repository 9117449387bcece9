#include "analysis/step_stats.h"

#include <algorithm>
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

// Any row: two selections over a copy, squares in 128 bits.
Spread SelectSpread(const int64_t* steps, size_t n, int64_t mean, size_t lo, size_t hi,
                    int64_t* copy) {
  Spread s;
  for (size_t k = 0; k < n; ++k) {
    const unsigned __int128 sq = SquaredDistance(steps[k], mean);
    s.squares += sq;
    if (s.squares < sq) s.squares = ~static_cast<unsigned __int128>(0);
  }
  std::copy_n(steps, n, copy);
  std::nth_element(copy, copy + hi, copy + n);
  std::nth_element(copy, copy + lo, copy + hi);  // the smaller lies below
  s.low = copy[lo];
  s.high = copy[hi];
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
                 : SelectSpread(steps.data(), n, mean, l, n - l, scratch.Values(n));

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
