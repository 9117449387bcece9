#include "analysis/step_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// Fewer steps than these are selected by comparison, for one rank or for
// two: a pass to count them into buckets costs more than that. Two ranks
// are still counted per unit where the spread allows.
constexpr size_t kSelectBelow = 32;
constexpr size_t kSelectTwoBelow = 256;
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
  if (spread < kUnitBucketsPerStep * n) {
    return {0, static_cast<size_t>(spread) + 1};
  }
  const int bits =
      std::clamp(static_cast<int>(std::bit_width(n)) - 3, kMinBucketBits, kMaxBucketBits);
  int shift = 0;
  while ((spread >> shift) >= (uint64_t{1} << bits)) ++shift;
  return {shift, static_cast<size_t>(spread >> shift) + 1};
}

// Counts per unit, one count written per step. Rows where one value holds
// most steps, whose count would wait on its own store over and over, are
// mostly settled before (SettleOnSharedValues); on the others, keeping runs
// of equal steps in a register cost more in branches guessed wrong than it
// saved. Unrolled, since the loop's own instructions are what limits it: a
// step costs a few instructions (the more where steps outside are clamped).
template <typename Index, typename Count>
void CountUnits(const int64_t* steps, size_t n, Index index, size_t units, Count* counts) {
  std::fill_n(counts, units, 0);
#pragma GCC unroll 8
  for (size_t k = 0; k < n; ++k) ++counts[index(steps[k])];
}

// Counts the steps per bucket into counts[0, b.count) (room for (kLanes + 1)
// b.count counts): per unit as above, per wider bucket in kLanes interleaved
// counts that are then added up. Steps outside the buckets' span count in
// its end buckets: those above with kAbove, those on either side with kBoth
// (no step lies below a span that starts at the row's smallest).
enum class Clamp { kNone, kAbove, kBoth };
template <Clamp clamp = Clamp::kNone, typename Count>
void CountBuckets(const int64_t* steps, size_t n, int64_t minStep, Buckets b, Count* counts) {
  const auto index = [&](int64_t step) {
    if constexpr (clamp == Clamp::kBoth) step = std::max(step, minStep);
    const uint64_t bucket = Offset(step, minStep) >> b.shift;
    if constexpr (clamp == Clamp::kNone) return bucket;
    return std::min(bucket, uint64_t{b.count - 1});
  };
  if (b.shift == 0) {
    CountUnits(steps, n, index, b.count, counts);
    return;
  }
  Count* lanes = counts + b.count;
  std::fill_n(lanes, b.count * kLanes, 0);
  size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      ++lanes[index(steps[k + lane]) * kLanes + lane];
    }
  }
  for (; k < n; ++k) ++lanes[index(steps[k]) * kLanes];
  for (size_t i = 0; i < b.count; ++i) {
    uint32_t c = 0;
    for (size_t lane = 0; lane < kLanes; ++lane) c += lanes[i * kLanes + lane];
    counts[i] = static_cast<Count>(c);
  }
}

// The bucket that holds the zero-based rank, and how many steps lie below
// it; searched from the nearer end.
struct Found {
  size_t bucket = 0;
  size_t below = 0;
  uint32_t count = 0;  // steps in the bucket
};

// Blocks of counts added up at once on the way: a sum that waits for the
// one before it costs more per count than the additions themselves.
constexpr size_t kScanBlock = 32;

template <typename Count>
uint32_t BlockSum(const Count* counts) {
  // Added in four vector lanes of 32 bits, counts of 16 bits two to a lane
  // (a mask and a shift part them); no lane can overflow within a block.
  using Lanes = uint32_t __attribute__((vector_size(16)));
  Lanes sum = {};
  for (size_t i = 0; i < kScanBlock; i += sizeof(Lanes) / sizeof(Count)) {
    Lanes v;
    std::memcpy(&v, counts + i, sizeof v);
    if constexpr (sizeof(Count) == 2) {
      sum += (v & 0xffff) + (v >> 16);
    } else {
      sum += v;
    }
  }
  return sum[0] + sum[1] + sum[2] + sum[3];
}

template <typename Count>
Found FindRank(const Count* counts, Buckets b, size_t n, size_t rank) {
  Found f;
  if (rank < n / 2) {
    while (f.bucket + kScanBlock <= b.count) {
      const uint32_t sum = BlockSum(counts + f.bucket);
      if (f.below + sum > rank) break;
      f.below += sum;
      f.bucket += kScanBlock;
    }
    while (f.below + counts[f.bucket] <= rank) f.below += counts[f.bucket++];
    f.count = counts[f.bucket];
    return f;
  }
  size_t above = 0;  // steps in the buckets from `end` on
  size_t end = b.count;
  while (end >= kScanBlock) {
    const uint32_t sum = BlockSum(counts + end - kScanBlock);
    if (above + sum >= n - rank) break;
    above += sum;
    end -= kScanBlock;
  }
  f.bucket = end - 1;
  while (above + counts[f.bucket] < n - rank) above += counts[f.bucket--];
  f.count = counts[f.bucket];
  f.below = n - above - f.count;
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

// The smallest and largest steps of a bucket.
struct Extent {
  int64_t smallest = INT64_MAX;
  int64_t largest = INT64_MIN;
};

// The extents of buckets a and b (which may be one) of 2^shift units from
// `from`, read without moving a step: a bucket of one value needs no more.
// Without branches, since steps fall into them at random.
void BucketExtents(const int64_t* steps, size_t n, int64_t from, int shift, uint64_t a, uint64_t b,
                   Extent* ea, Extent* eb) {
  Extent x;
  Extent y;
  for (size_t k = 0; k < n; ++k) {
    const int64_t step = steps[k];
    const uint64_t bucket = Offset(step, from) >> shift;
    x.smallest = std::min(x.smallest, bucket == a ? step : INT64_MAX);
    x.largest = std::max(x.largest, bucket == a ? step : INT64_MIN);
    y.smallest = std::min(y.smallest, bucket == b ? step : INT64_MAX);
    y.largest = std::max(y.largest, bucket == b ? step : INT64_MIN);
  }
  *ea = x;
  *eb = y;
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

// Where both ranks are expected, from the order of an evenly spaced sample
// of the steps, with a margin of about four standard deviations of a
// sample's rank: [*from, *from + *width]. False when that is no narrower
// than the row's whole spread by far (the buckets then span the spread), or
// the row is too short for the sample to pay. The first buckets span it, so
// that outliers of seconds do not widen them; a rank the sample misplaces
// only costs a second count. Where the row's smallest step lies close below
// it, the span starts there instead: no step then needs clamping from below,
// which saves a few instructions a step.
bool Focus(const int64_t* steps, size_t n, size_t lo, size_t hi, int64_t minStep, uint64_t spread,
           int64_t* from, uint64_t* width) {
  constexpr size_t kSample = 256;
  constexpr size_t kMargin = 20;
  if (n < 8 * kSample) return false;
  int64_t sample[kSample];
  int64_t smallest = steps[0];
  int64_t largest = steps[0];
  for (size_t i = 0; i < kSample; ++i) {
    sample[i] = steps[i * n / kSample];
    smallest = std::min(smallest, sample[i]);
    largest = std::max(largest, sample[i]);
  }
  // Most rows: the sample spreads like the row, and ordering it would not pay.
  if (Offset(largest, smallest) >= spread / 16) return false;
  const size_t a = std::max(lo * kSample / n, kMargin) - kMargin;
  const size_t b = std::min(hi * kSample / n + kMargin, kSample - 1);
  std::nth_element(sample, sample + b, sample + kSample);
  std::nth_element(sample, sample + a, sample + b);
  *from = sample[a];
  *width = Offset(sample[b], sample[a]);
  if (Offset(sample[a], minStep) <= *width / 8) {
    *width += Offset(sample[a], minStep);
    *from = minStep;
  }
  return *width != 0 && *width < spread / 16;
}

// Rows spread too wide for a count per unit whose steps mostly lie close to
// the smallest, with a tail above (late frames): when at most one of 16
// evenly spaced steps lies 2 n units or more above the smallest, both ranks
// most likely lie below too, and those units are the span, counted one per
// unit with the steps above clamped (the fewer units, the less to clear and
// search); a rank that lies above only costs a second count.
bool FocusNearSmallest(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread,
                       int64_t* from, uint64_t* width) {
  constexpr size_t kProbes = 16;
  if (spread < kUnitBucketsPerStep * n) return false;
  const uint64_t units = 2 * n;
  size_t beyond = 0;
  for (size_t i = 0; i < kProbes; ++i) beyond += Offset(steps[i * n / kProbes], minStep) >= units;
  *from = minStep;
  *width = units - 1;
  return beyond <= 1;
}

// The values at ranks lo < hi whose buckets l and h differ: the steps of the
// two buckets gathered to `spare` (room for n), each searched on its own.
// Steps outside [minStep, ...) are in neither bucket.
void SelectInTwoBuckets(const int64_t* steps, size_t n, int64_t minStep, int shift, Found l,
                        Found h, size_t lo, size_t hi, int64_t* spare, uint32_t* counts,
                        int64_t* low, int64_t* high) {
  // The lower rank's bucket from the front, the upper one's from the back;
  // without branches when many steps fall into them at random. While a
  // step is read, front < back: the slot written for the bucket it is not
  // in is free or rewritten with the same step.
  size_t front = 0;
  size_t back = n;
  int64_t lowMin = 0;
  uint64_t lowSpread = 0;
  int64_t highMin = 0;
  uint64_t highSpread = 0;
  if (8 * (size_t{l.count} + h.count) < n) {
    // Few steps are gathered: the branches are foreseen, and laid out and
    // unrolled so that a step outside both buckets takes none.
#pragma GCC unroll 8
    for (size_t k = 0; k < n; ++k) {
      const uint64_t bucket = Offset(steps[k], minStep) >> shift;
      if (bucket == l.bucket) [[unlikely]]
        spare[front++] = steps[k];
      if (bucket == h.bucket) [[unlikely]]
        spare[--back] = steps[k];
    }
    Tighten(spare, front, &lowMin, &lowSpread);
    Tighten(spare + back, n - back, &highMin, &highSpread);
  } else {
    // Many: often each bucket holds one value, and nothing need be moved.
    Extent el;
    Extent eh;
    BucketExtents(steps, n, minStep, shift, l.bucket, h.bucket, &el, &eh);
    lowMin = el.smallest;
    lowSpread = Offset(el.largest, el.smallest);
    highMin = eh.smallest;
    highSpread = Offset(eh.largest, eh.smallest);
    if (lowSpread != 0 || highSpread != 0) {
      for (size_t k = 0; k < n; ++k) {
        const uint64_t bucket = Offset(steps[k], minStep) >> shift;
        spare[front] = steps[k];
        spare[back - 1] = steps[k];
        front += bucket == l.bucket;
        back -= bucket == h.bucket;
      }
    }
  }
  *low = lowSpread != 0 ? SelectOne(spare, front, lowMin, lowSpread, lo - l.below, counts) : lowMin;
  *high = highSpread != 0
              ? SelectOne(spare + back, n - back, highMin, highSpread, hi - h.below, counts)
              : highMin;
}

// How many steps lie below each of t[0, kCount): the sign of each
// difference is counted, which vectorizes where a 64-bit comparison would
// not. Exact while steps and thresholds lie less than 2^63 apart.
template <size_t kCount>
void CountBelow(const int64_t* steps, size_t n, const uint64_t* t, size_t* below) {
  uint64_t sums[kCount] = {};
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < kCount; ++j) sums[j] += (static_cast<uint64_t>(steps[k]) - t[j]) >> 63;
  }
  std::copy_n(sums, kCount, below);
}

// Rows whose quantiles are values many steps share (steps of one or two
// values, even steps with a late frame now and then): the smallest and the
// largest of a few evenly spaced steps, when each of them repeats, are
// taken for the values at ranks lo and hi, and a pass that counts the steps
// below and at each tells whether they are. Counting into buckets would
// instead wait on its stores, the same counts over and over. False when the
// probes do not repeat or the values are not those at both ranks.
bool SettleOnSharedValues(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread,
                          size_t lo, size_t hi, int64_t* low, int64_t* high) {
  constexpr size_t kProbes = 16;
  if (spread >= (uint64_t{1} << 62)) return false;
  // Four of the probes first: where none repeats, the rest will not pay.
  const int64_t q[4] = {steps[0], steps[n / 4], steps[n / 2], steps[3 * n / 4]};
  if (q[0] != q[1] && q[0] != q[2] && q[0] != q[3] && q[1] != q[2] && q[1] != q[3] &&
      q[2] != q[3]) {
    return false;
  }
  const int64_t maxStep = AtOffset(minStep, spread);
  int64_t a = steps[0];
  int64_t b = steps[0];
  for (size_t i = 1; i < kProbes; ++i) {
    a = std::min(a, steps[i * n / kProbes]);
    b = std::max(b, steps[i * n / kProbes]);
  }
  size_t atA = 0;
  size_t atB = 0;
  for (size_t i = 0; i < kProbes; ++i) {
    atA += steps[i * n / kProbes] == a;
    atB += steps[i * n / kProbes] == b;
  }
  if (atA < 2 || atB < 2) return false;
  // Steps below a, a + 1, b and b + 1; those the extremes tell need no count.
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t ub = static_cast<uint64_t>(b);
  uint64_t thresholds[4];
  size_t* slots[4];
  size_t bounds[4] = {0, 0, 0, n};
  size_t unknown = 0;
  const auto need = [&](uint64_t t, size_t* bound) {
    thresholds[unknown] = t;
    slots[unknown++] = bound;
  };
  if (a != minStep) need(ua, &bounds[0]);
  need(ua + 1, &bounds[1]);
  if (a != b) need(ub, &bounds[2]);
  if (b != maxStep && a != b) need(ub + 1, &bounds[3]);
  size_t below[4];
  if (unknown <= 2) {
    thresholds[1] = thresholds[unknown - 1];
    CountBelow<2>(steps, n, thresholds, below);
  } else {
    thresholds[3] = thresholds[unknown - 1];
    CountBelow<4>(steps, n, thresholds, below);
  }
  for (size_t j = 0; j < unknown; ++j) *slots[j] = below[j];
  if (a == b) {
    bounds[2] = bounds[0];
    bounds[3] = bounds[1];
  }
  if (lo < bounds[0] || lo >= bounds[1] || hi < bounds[2] || hi >= bounds[3]) return false;
  *low = a;
  *high = b;
  return true;
}

// The values at the zero-based ranks lo < hi of a row's steps, as a sort
// would place them. `values` has room for 2 n steps, `counts` for
// (kLanes + 1) << kMaxBucketBits counts, or kUnitBucketsPerStep n when that
// is more, and `narrowCounts`, where n < 2^16 (else null), for
// kUnitBucketsPerStep n.
void SelectTwo(const int64_t* steps, size_t n, int64_t minStep, uint64_t spread, size_t lo,
               size_t hi, int64_t* values, uint32_t* counts, uint16_t* narrowCounts, int64_t* low,
               int64_t* high) {
  if (spread == 0) {
    *low = *high = minStep;
    return;
  }
  if (SettleOnSharedValues(steps, n, minStep, spread, lo, hi, low, high)) return;
  // Steps gathered go to the one of two halves they are not read from.
  int64_t* spare = values;
  int64_t focusFrom = 0;
  uint64_t focusWidth = 0;
  bool focused = n >= kSelectTwoBelow &&
                 (Focus(steps, n, lo, hi, minStep, spread, &focusFrom, &focusWidth) ||
                  FocusNearSmallest(steps, n, minStep, spread, &focusFrom, &focusWidth));
  while (n >= kSelectTwoBelow || spread < kUnitBucketsPerStep * n) {
    const int64_t from = focused ? focusFrom : minStep;
    const Buckets b = BucketsFor(n, focused ? focusWidth : spread);
    Found l;
    Found h;
    const auto findTwo = [&](auto* c) {
      if (focused && from == minStep) {
        CountBuckets<Clamp::kAbove>(steps, n, from, b, c);
      } else if (focused) {
        CountBuckets<Clamp::kBoth>(steps, n, from, b, c);
      } else {
        CountBuckets(steps, n, from, b, c);
      }
      l = FindRank(c, b, n, lo);
      h = FindRank(c, b, n, hi);
    };
    // Per unit, counts of 16 bits where no count can exceed them: a wide
    // row's counts then take half the cache. Interleaved ones of 16 bits
    // cost more than they save.
    if (narrowCounts != nullptr && b.shift == 0) {
      findTwo(narrowCounts);
    } else {
      findTwo(counts);
    }
    if (focused && ((l.bucket == 0 && from != minStep) || h.bucket + 1 == b.count)) {
      // A rank lies among the steps counted at the ends: the sample misled.
      focused = false;
      continue;
    }
    focused = false;
    if (b.shift == 0) {
      *low = AtOffset(from, l.bucket);
      *high = AtOffset(from, h.bucket);
      return;
    }
    if (l.bucket == h.bucket) {
      Extent e;
      BucketExtents(steps, n, from, b.shift, l.bucket, l.bucket, &e, &e);
      if (e.smallest == e.largest) {
        *low = *high = e.smallest;
        return;
      }
      const size_t kept = Gather(steps, n, from, b.shift, l.bucket, spare);
      steps = spare;
      spare = spare == values ? values + n : values;
      n = kept;
      lo -= l.below;
      hi -= l.below;
      minStep = e.smallest;
      spread = Offset(e.largest, e.smallest);
      continue;
    }
    SelectInTwoBuckets(steps, n, from, b.shift, l, h, lo, hi, spare, counts, low, high);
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

uint16_t* StepScratch::NarrowCounts(size_t entries) {
  if (narrowCounts.size() < entries) narrowCounts.resize(entries);
  return narrowCounts.data();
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
  int64_t low = 0;
  int64_t high = 0;
  const size_t counts = std::max(kUnitBucketsPerStep * n, (kLanes + 1) << kMaxBucketBits);
  SelectTwo(steps.data(), n, minStep, spread, l, n - l, scratch.Values(2 * n),
            scratch.Counts(counts),
            n <= UINT16_MAX ? scratch.NarrowCounts(kUnitBucketsPerStep * n) : nullptr, &low, &high);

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
