#include "analysis/quantile_select.h"

#include <algorithm>
#include <bit>

namespace {

// Below this many values (a second's steps at 50 fps) comparing them costs
// no more than the sample and a pass that counts them, and on rows of a
// wide spread far less.
constexpr size_t kCompareBelow = 64;
// A count per unit while the spread is below kUnitsPerValue n: clearing and
// scanning them then costs less than a second level would.
constexpr size_t kUnitsPerValue = 4;
constexpr int kMaxBucketBits = 11;
constexpr int kMinBucketBits = 4;

// Offsets from the smallest value are taken unsigned: exact, since no value
// lies below it.
uint64_t Offset(int64_t value, int64_t smallest) {
  return static_cast<uint64_t>(value) - static_cast<uint64_t>(smallest);
}

int64_t AtOffset(int64_t smallest, uint64_t offset) {
  return static_cast<int64_t>(static_cast<uint64_t>(smallest) + offset);
}

// Buckets of 2^shift units from the smallest value that span the spread.
// About n / 8 of them at most: more would cost more to clear and scan than
// the values cost to count.
struct Buckets {
  int shift = 0;
  size_t count = 0;
};

Buckets BucketsFor(size_t n, uint64_t spread) {
  if (spread < kUnitsPerValue * n) return {0, static_cast<size_t>(spread) + 1};
  const int bits =
      std::clamp(static_cast<int>(std::bit_width(n)) - 3, kMinBucketBits, kMaxBucketBits);
  int shift = 0;
  while ((spread >> shift) >= (uint64_t{1} << bits)) ++shift;
  return {shift, static_cast<size_t>(spread >> shift) + 1};
}

// Values above the buckets' span count in the last bucket.
void CountBuckets(const int64_t* values, size_t n, int64_t smallest, Buckets b, uint32_t* counts) {
  std::fill_n(counts, b.count, 0);
  for (size_t k = 0; k < n; ++k) {
    ++counts[std::min<uint64_t>(Offset(values[k], smallest) >> b.shift, b.count - 1)];
  }
}

// The bucket that holds a rank, and how many values lie below it, scanned
// for from `from` on.
struct Found {
  size_t bucket = 0;
  size_t below = 0;
};

Found FindRank(const uint32_t* counts, Found from, size_t rank) {
  while (from.below + counts[from.bucket] <= rank) from.below += counts[from.bucket++];
  return from;
}

// Copies the values of one bucket to `to` (which may be `values`: they are
// moved to the front) and returns their number. Without branches, since
// values fall into the bucket at random.
size_t Gather(const int64_t* values, size_t n, int64_t smallest, int shift, size_t bucket,
              int64_t* to) {
  size_t kept = 0;
  for (size_t k = 0; k < n; ++k) {
    const int64_t value = values[k];
    to[kept] = value;
    kept += (Offset(value, smallest) >> shift) == bucket;
  }
  return kept;
}

// The smallest of values[0, n) and the spread above it.
void Extremes(const int64_t* values, size_t n, int64_t* smallest, uint64_t* spread) {
  int64_t low = values[0];
  int64_t high = values[0];
  for (size_t k = 1; k < n; ++k) {
    low = std::min(low, values[k]);
    high = std::max(high, values[k]);
  }
  *smallest = low;
  *spread = Offset(high, low);
}

// The value at `rank` among values[0, n), which it reorders.
int64_t SelectOne(int64_t* values, size_t n, size_t rank, uint32_t* counts) {
  int64_t smallest = 0;
  uint64_t spread = 0;
  Extremes(values, n, &smallest, &spread);
  while (spread != 0 && n >= kCompareBelow) {
    const Buckets b = BucketsFor(n, spread);
    CountBuckets(values, n, smallest, b, counts);
    const Found f = FindRank(counts, {}, rank);
    if (b.shift == 0) return AtOffset(smallest, f.bucket);
    n = Gather(values, n, smallest, b.shift, f.bucket, values);
    rank -= f.below;
    Extremes(values, n, &smallest, &spread);
  }
  if (spread == 0) return smallest;
  std::nth_element(values, values + rank, values + n);
  return values[rank];
}

// Evenly spaced values of a row, in order: where they put the ranks.
constexpr size_t kSample = 16;
struct Sample {
  int64_t atLo = 0;  // the sample's value where rank lo falls
  int64_t atHi = 0;
  bool repeated = false;  // whether each of them occurs twice or more
};

Sample SampleOf(const int64_t* values, size_t n, size_t lo, size_t hi) {
  int64_t sample[kSample];
  for (size_t i = 0; i < kSample; ++i) sample[i] = values[i * n / kSample];
  std::sort(sample, sample + kSample);
  Sample s;
  s.atLo = sample[lo * kSample / n];
  s.atHi = sample[hi * kSample / n];
  s.repeated = std::count(sample, sample + kSample, s.atLo) >= 2 &&
               std::count(sample, sample + kSample, s.atHi) >= 2;
  return s;
}

// How many values lie below each of t[0, K): the sign of each difference
// is summed, which vectorizes where a 64-bit comparison would not. Exact
// while each difference lies in [-2^63, 2^63).
template <size_t K>
void CountBelow(const int64_t* values, size_t n, const uint64_t (&t)[K], uint64_t (&below)[K]) {
  uint64_t sums[K] = {};
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < K; ++j) sums[j] += (static_cast<uint64_t>(values[k]) - t[j]) >> 63;
  }
  std::copy_n(sums, K, below);
}

// Rows whose ranks fall on values many share: the sample's values a and b
// at the ranks are taken for the answer, and one pass that counts the
// values below a, a + 1, b and b + 1 (those the extremes tell are not
// counted) says whether they are. Counting such rows into buckets would
// wait on the store of the same count over and over. False when they are
// not the values at both ranks.
bool SettleOnSharedValues(const int64_t* values, size_t n, size_t lo, size_t hi, int64_t smallest,
                          int64_t largest, Sample s, QuantilePair* pair) {
  // The thresholds lie in [smallest, largest + 1] (b + 1 may wrap), so the
  // differences stay within 2^63 while the spread is below it.
  if (Offset(largest, smallest) >> 63 != 0) return false;
  const uint64_t a = static_cast<uint64_t>(s.atLo);
  const uint64_t b = static_cast<uint64_t>(s.atHi);
  // Ranks [bounds[0], bounds[1]) hold a, [bounds[2], bounds[3]) b.
  uint64_t bounds[4];
  if (a == b) {
    uint64_t below[2];
    CountBelow<2>(values, n, {a, a + 1}, below);
    bounds[0] = bounds[2] = below[0];
    bounds[1] = bounds[3] = below[1];
  } else if (s.atLo == smallest && s.atHi == largest) {
    uint64_t below[2];
    CountBelow<2>(values, n, {a + 1, b}, below);
    bounds[0] = 0;
    bounds[1] = below[0];
    bounds[2] = below[1];
    bounds[3] = n;
  } else {
    CountBelow<4>(values, n, {a, a + 1, b, b + 1}, bounds);
  }
  if (lo < bounds[0] || lo >= bounds[1] || hi < bounds[2] || hi >= bounds[3]) return false;
  *pair = {s.atLo, s.atHi};
  return true;
}

}  // namespace

int64_t* QuantileScratch::Values(size_t entries) {
  if (values.size() < entries) values.resize(entries);
  return values.data();
}

uint32_t* QuantileScratch::Counts(size_t entries) {
  if (counts.size() < entries) counts.resize(entries);
  return counts.data();
}

QuantilePair SelectQuantiles(const int64_t* values, size_t n, size_t lo, size_t hi,
                             int64_t smallest, int64_t largest, QuantileScratch& scratch) {
  if (smallest == largest) return {smallest, smallest};
  int64_t* spare = scratch.Values(2 * n);
  if (n < kCompareBelow) {
    std::copy_n(values, n, spare);
    std::nth_element(spare, spare + hi, spare + n);
    std::nth_element(spare, spare + lo, spare + hi);  // the smaller lies below
    return {spare[lo], spare[hi]};
  }
  const Sample sample = SampleOf(values, n, lo, hi);
  QuantilePair pair;
  if (sample.repeated &&
      SettleOnSharedValues(values, n, lo, hi, smallest, largest, sample, &pair)) {
    return pair;
  }
  uint32_t* counts = scratch.Counts(std::max(kUnitsPerValue * n, size_t{1} << kMaxBucketBits) + 1);
  uint64_t spread = Offset(largest, smallest);
  Buckets b = BucketsFor(n, spread);
  const uint64_t sampledHi = Offset(sample.atHi, smallest);
  if (b.shift != 0 && sampledHi < kUnitsPerValue * n / 8) {
    // Rows with a tail of late values: the sample puts both ranks close to
    // the smallest, and eight times that span is counted one a unit, the
    // values above in its last; a rank found there costs another count.
    b = {0, std::min(static_cast<size_t>(8 * sampledHi) + 8, kUnitsPerValue * n)};
  }
  // The values gathered go to the half of `spare` they are not read from.
  const int64_t* row = values;
  int64_t* other = spare + n;
  for (;;) {
    CountBuckets(row, n, smallest, b, counts);
    const Found l = FindRank(counts, {}, lo);
    const Found h = FindRank(counts, l, hi);
    if ((spread >> b.shift) >= b.count && h.bucket + 1 == b.count) {
      b = BucketsFor(n, spread);
      continue;
    }
    if (b.shift == 0) return {AtOffset(smallest, l.bucket), AtOffset(smallest, h.bucket)};
    if (l.bucket != h.bucket) {
      // The lower rank's bucket from the front, the upper one's from the
      // back, in one pass without branches. While a value is read, front <
      // back: the slot written for the bucket it is not in is free, or
      // rewritten with the same value.
      int64_t* to = row == spare ? other : spare;
      size_t front = 0;
      size_t back = n;
      for (size_t k = 0; k < n; ++k) {
        const int64_t value = row[k];
        const uint64_t bucket = Offset(value, smallest) >> b.shift;
        to[front] = value;
        to[back - 1] = value;
        front += bucket == l.bucket;
        back -= bucket == h.bucket;
      }
      return {SelectOne(to, front, lo - l.below, counts),
              SelectOne(to + back, n - back, hi - h.below, counts)};
    }
    // Both ranks in one bucket: its values are the rest of the search.
    n = Gather(row, n, smallest, b.shift, l.bucket, spare);
    row = spare;
    lo -= l.below;
    hi -= l.below;
    Extremes(spare, n, &smallest, &spread);
    if (spread == 0) return {smallest, smallest};
    if (n < kCompareBelow) {
      std::nth_element(spare, spare + hi, spare + n);
      std::nth_element(spare, spare + lo, spare + hi);
      return {spare[lo], spare[hi]};
    }
    b = BucketsFor(n, spread);
  }
}
