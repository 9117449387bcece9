/*
 * Sums weights in ordered buckets, then walks them up to half the total.
 */
#include "report/weighted_median.h"

void WeightedMedian::Add(int64_t value, int64_t weight) {
  if (weight <= 0) return;
  counts[value >> shift] += weight;
  total += weight;
  // Keys too far apart to pair up stay separate, so one pass may not suffice.
  while (counts.size() > kKeysKept) {
    std::map<int64_t, int64_t> merged;
    for (const auto& [key, count] : counts) merged[key >> 1] += count;
    counts = std::move(merged);
    ++shift;
  }
}

double WeightedMedian::Value() const {
  int64_t seen = 0;
  for (const auto& [key, count] : counts) {
    seen += count;
    if (2 * seen >= total) {
      // Key 5 at shift 2 covers 20 to 23 and gives 22.
      return static_cast<double>(key * (int64_t{1} << shift)) +
             (shift > 0 ? static_cast<double>(int64_t{1} << shift) / 2 : 0);
    }
  }
  return 0;
}
