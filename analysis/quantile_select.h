// Exact selection of two order statistics of a row of 64-bit values (a Stat
// row's 10 % quantiles): the values a sort would place at two ranks, found
// without sorting and without changing the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Working memory for SelectQuantiles. One serves any number of rows, one
// selection at a time; it grows to the longest row's needs (2 n values and
// max(4 n, 2048) + 1 counts of 32 bits for a row of n) and is then reused
// without allocating. Not copyable.
class QuantileScratch {
 public:
  QuantileScratch() = default;
  QuantileScratch(const QuantileScratch&) = delete;
  QuantileScratch& operator=(const QuantileScratch&) = delete;

  // Room for at least `entries` values, or counts; earlier contents are lost
  // when it grows.
  int64_t* Values(size_t entries);
  uint32_t* Counts(size_t entries);

 private:
  std::vector<int64_t> values;
  std::vector<uint32_t> counts;
};

struct QuantilePair {
  int64_t low = 0;   // the value at rank lo
  int64_t high = 0;  // the value at rank hi
};

// The values at the zero-based ranks lo < hi < n of values[0, n), exactly as
// a sort would place them (equal values each take their own rank). `smallest`
// and `largest` must be the row's extremes, which its owner keeps as values
// arrive. The row is only read.
//
// Cost: values of a row lie close together, so they are counted into buckets
// by value rather than compared. First a sample of 16 values, sorted, says
// where the ranks lie. Where it says both ranks fall on values many values
// share (steps of one or two values, even steps with a late frame now and
// then), one pass that counts the values below and at them settles them.
// Otherwise a row spread over fewer than 4 n units takes one counting pass at
// a unit per bucket, and so does a wider one whose sample puts both ranks
// within n / 2 units above the smallest (a tail of late values), the values
// above counted together. Other rows take a pass into at most 2048 buckets,
// then for each level of narrower buckets a pass that gathers the one or two
// buckets holding the ranks and one that counts them (each level narrows the
// spread 2^11 times; most rows need one level or two). A sample that misleads
// costs a pass. Fewer than 64 values are selected by comparison
// (std::nth_element on a copy).
QuantilePair SelectQuantiles(const int64_t* values, size_t n, size_t lo, size_t hi,
                             int64_t smallest, int64_t largest, QuantileScratch& scratch);
