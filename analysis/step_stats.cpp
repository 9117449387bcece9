#include "analysis/step_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "analysis/device_file.h"
#include "analysis/saturate.h"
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

// |a - b| is below 2^64 for any two 64-bit values, and its square below
// 2^128, so both fit unsigned types exactly.
unsigned __int128 SquaredDistance(int64_t a, int64_t b) {
  const uint64_t d = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                            : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return static_cast<unsigned __int128>(d) * d;
}

// A step's square, for a sum kept modulo 2^128.
unsigned __int128 Square(int64_t step) {
  return static_cast<unsigned __int128>(__int128{step} * step);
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

void StepStats::OpenStats(const std::string& name, int32_t capacity) {
  if (!OpenDeviceFile(file, StatFileName(name), name)) return;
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
    stepSquares = Square(step);
  } else {
    if (step < minStep) minStep = step;
    if (step > maxStep) maxStep = step;
    stepSum += step;
    stepSquares += Square(step);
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
  const QuantilePair q = SelectQuantiles(steps.data(), n, l, n - l, minStep, maxStep, scratch);

  // The squares of the deviations, from the running sums: the sum of
  // (s - mean)^2 is sum s^2 - 2 mean sum s + n mean^2, taken modulo 2^128,
  // which is exact while the true sum fits. It does while the spread is
  // below 2^32: the mean lies within a unit of the steps, so the sum is below
  // n 2^64. Wider rows (a stalled device's steps of minutes) add up in 128
  // bits, saturating only for steps of centuries.
  unsigned __int128 squares = 0;
  if (spread < (uint64_t{1} << 32)) {
    using U = unsigned __int128;
    const U m = static_cast<U>(static_cast<__int128>(mean));
    squares = stepSquares - 2 * m * static_cast<U>(stepSum) + static_cast<U>(n) * m * m;
  } else {
    for (size_t k = 0; k < n; ++k) {
      const unsigned __int128 sq = SquaredDistance(steps[k], mean);
      squares += sq;
      if (squares < sq) squares = ~static_cast<unsigned __int128>(0);
    }
  }
  const unsigned __int128 variance = squares / n;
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
  row.min10q = Saturate(__int128{q.low} - mean);
  row.max10q = Saturate(__int128{q.high} - mean);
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
