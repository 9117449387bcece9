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

// A step's square, for a sum kept modulo 2^128.
unsigned __int128 Square(int64_t step) {
  return static_cast<unsigned __int128>(__int128{step} * step);
}

// Offsets from a row's smallest step are taken unsigned: exact, since no
// step lies below it.
uint64_t Offset(int64_t step, int64_t minStep) {
  return static_cast<uint64_t>(step) - static_cast<uint64_t>(minStep);
}

int64_t AtOffset(int64_t minStep, uint64_t offset) {
  return static_cast<int64_t>(static_cast<uint64_t>(minStep) + offset);
}

// Steps of a row lie close together, so both quantiles are found by
// counting steps into value buckets rather than by comparing them: one pass
// counts, and where a bucket is wider than a unit, a second pass gathers the
// few steps of the bucket that holds a rank, which are then counted again in
// narrower buckets. Each level costs a pass over what is left, and each
// narrows the spread 2^kMaxBucketBits times.
constexpr int kMaxBucketBits = 11;
constexpr int kMinBucketBits = 4;
// Fewer steps than this are selected by comparison.
constexpr size_t kSelectBelow = 24;
// Counts kept per bucket in bucketed passes: equal steps in a row would
// otherwise wait on their own count's store every time.
constexpr size_t kLanes = 4;

// Buckets of 2^shift units that span the spread: as many as the steps need,
// a unit each while the spread is below kUnitBucketsPerStep n, where clearing
// and searching a count per value costs about what a second pass would.
constexpr size_t kUnitBucketsPerStep = 4;
struct Buckets {
  int shift = 0;
  size_t count = 0;  // spread >> shift, plus one
};

Buckets BucketsFor(size_t n, uint64_t spread) {
  if (spread < kUnitBucketsPerStep * n) return {0, static_cast<size_t>(spread) + 1};
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, kMinBucketBits,
                              kMaxBucketBits);
  int shift = 0;
  while ((spread >> shift) >= (uint64_t{1} << bits)) ++shift;
  return {shift, static_cast<size_t>(spread >> shift) + 1};
}

// Counts the steps per bucket into counts[0, b.count): per unit with runs of
// equal steps kept in a register, per wider bucket in kLanes interleaved
// counts that are then added up.
void CountBuckets(const int64_t* steps, size_t n, int64_t minStep, Buckets b, uint32_t* counts) {
  if (b.shift == 0) {
    std::fill_n(counts, b.count, 0);
    int64_t runValue = steps[0];
    uint32_t run = 0;
    for (size_t k = 0; k < n; ++k) {
      if (steps[k] != runValue) {
        counts[Offset(runValue, minStep)] += run;
        runValue = steps[k];
        run = 0;
      }
      ++run;
    }
    counts[Offset(runValue, minStep)] += run;
    return;
  }
  uint32_t* lanes = counts + b.count;
  std::fill_n(lanes, b.count * kLanes, 0);
  size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      ++lanes[(Offset(steps[k + lane], minStep) >> b.shift) * kLanes + lane];
    }
  }
  for (; k < n; ++k) ++lanes[(Offset(steps[k], minStep) >> b.shift) * kLanes];
  for (size_t i = 0; i < b.count; ++i) {
    uint32_t c = 0;
    for (size_t lane = 0; lane < kLanes; ++lane) c += lanes[i * kLanes + lane];
    counts[i] = c;
  }
}

// The bucket that holds the zero-based rank, and how many steps lie below
// it; searched from the nearer end.
struct Found {
  size_t bucket = 0;
  size_t below = 0;
};

Found FindRank(const uint32_t* counts, Buckets b, size_t n, size_t rank) {
  Found f;
  if (rank < n / 2) {
    while (f.below + counts[f.bucket] <= rank) f.below += counts[f.bucket++];
    return f;
  }
  size_t above = 0;  // steps in the buckets above f.bucket
  f.bucket = b.count - 1;
  while (above + counts[f.bucket] < n - rank) above += counts[f.bucket--];
  f.below = n - above - counts[f.bucket];
  return f;
}

// Copies the steps of one bucket to `to` (which may be `steps`: they are
// moved to the front) and returns their number. Without branches, since
// steps fall into the bucket at random.
size_t Gather(const int64_t* steps, size_t n, int64_t minStep, int shift, uint64_t bucket,
              int64_t* to) {
  size_t kept = 0;
  for (size_t k = 0; k < n; ++k) {
    const int64_t step = steps[k];
    to[kept] = step;
    kept += (Offset(step, minStep) >> shift) == bucket;
  }
  return kept;
}

// The smallest of values[0, n) and their spread, which is often far below
// the bucket's width, and most often 0. False when all values are equal:
// *minStep is then the answer.
bool Tighten(const int64_t* values, size_t n, int64_t* minStep, uint64_t* spread) {
  // Plain minimum and maximum: the comparisons of std::minmax_element branch,
  // and their outcome is random.
  int64_t smallest = values[0];
  int64_t largest = values[0];
  for (size_t k = 1; k < n; ++k) {
    smallest = std::min(smallest, values[k]);
    largest = std::max(largest, values[k]);
  }
  *minStep = smallest;
  *spread = Offset(largest, smallest);
  return *spread != 0;
}

// The value at `rank` among values[0, n), all within [minStep, minStep +
// spread]. Reorders the values.
int64_t SelectOne(int64_t* values, size_t n, int64_t minStep, uint64_t spread, size_t rank,
                  uint32_t* counts) {
  while (n >= kSelectBelow) {
    const Buckets b = BucketsFor(n, spread);
    CountBuckets(values, n, minStep, b, counts);
    const Found f = FindRank(counts, b, n, rank);
    if (b.shift == 0) return AtOffset(minStep, f.bucket);
    // The bucket's steps to the front: they are the rest of the search.
    n = Gather(values, n, minStep, b.shift, f.bucket, values);
    rank -= f.below;
    if (!Tighten(values, n, &minStep, &spread)) return minStep;
  }
  std::nth_element(values, values + rank, values + n);
  return values[rank];
}

// The values at the zero-based ranks lo < hi of a row's steps, as a sort
// would place them. `values` has room for 2 n steps, `counts` for
// (kLanes + 1) << kMaxBucketBits counts, or kUnitBucketsPerStep n when that
// is more.
void SelectTwo(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread, size_t lo,
               size_t hi, int64_t* values, uint32_t* counts, int64_t* low, int64_t* high) {
  // Steps gathered go to the one of two halves they are not read from.
  int64_t* spare = values;
  while (n >= kSelectBelow) {
    const Buckets b = BucketsFor(n, spread);
    CountBuckets(steps, n, minStep, b, counts);
    const Found l = FindRank(counts, b, n, lo);
    const Found h = FindRank(counts, b, n, hi);
    if (b.shift == 0) {
      *low = AtOffset(minStep, l.bucket);
      *high = AtOffset(minStep, h.bucket);
      return;
    }
    if (l.bucket == h.bucket) {
      const size_t kept = Gather(steps, n, minStep, b.shift, l.bucket, spare);
      steps = spare;
      spare = spare == values ? values + n : values;
      n = kept;
      lo -= l.below;
      hi -= l.below;
      if (!Tighten(steps, n, &minStep, &spread)) {
        *low = *high = minStep;
        return;
      }
      continue;
    }
    // The lower rank's bucket from the front, the upper one's from the back;
    // without branches when many steps fall into them at random. While a
    // step is read, front < back: the slot written for the bucket it is not
    // in is free or rewritten with the same step.
    size_t front = 0;
    size_t back = n;
    if (8 * (size_t{counts[l.bucket]} + counts[h.bucket]) < n) {
      // Few steps are gathered: the branches are foreseen.
      for (size_t k = 0; k < n; ++k) {
        const uint64_t bucket = Offset(steps[k], minStep) >> b.shift;
        if (bucket == l.bucket) spare[front++] = steps[k];
        if (bucket == h.bucket) spare[--back] = steps[k];
      }
    } else {
      for (size_t k = 0; k < n; ++k) {
        const uint64_t bucket = Offset(steps[k], minStep) >> b.shift;
        spare[front] = steps[k];
        spare[back - 1] = steps[k];
        front += bucket == l.bucket;
        back -= bucket == h.bucket;
      }
    }
    int64_t lowMin = minStep;
    uint64_t lowSpread = 0;
    *low = Tighten(spare, front, &lowMin, &lowSpread)
               ? SelectOne(spare, front, lowMin, lowSpread, lo - l.below, counts)
               : lowMin;
    int64_t highMin = minStep;
    uint64_t highSpread = 0;
    *high = Tighten(spare + back, n - back, &highMin, &highSpread)
                ? SelectOne(spare + back, n - back, highMin, highSpread, hi - h.below, counts)
                : highMin;
    return;
  }
  std::copy_n(steps, n, spare);
  std::nth_element(spare, spare + hi, spare + n);
  std::nth_element(spare, spare + lo, spare + hi);  // the smaller lies below
  *low = spare[lo];
  *high = spare[hi];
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
  if (!OpenDeviceFile(file, SafeFileName(fileName), name)) return;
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
  int64_t low = 0;
  int64_t high = 0;
  SelectTwo(steps.data(), n, minStep, spread, l, n - l,
            scratch.Values(2 * n), scratch.Counts(std::max(kUnitBucketsPerStep * n, (kLanes + 1) << kMaxBucketBits)),
            &low, &high);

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
  row.min10q = Saturate(__int128{low} - mean);
  row.max10q = Saturate(__int128{high} - mean);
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
