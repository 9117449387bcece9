// The median of figures of rows, each row weighted (by its steps, its
// frames): a pause or a burst in one row bends a mean of all rows, not
// this. Memory: one count per distinct figure, merged in pairs (the
// resolution halved) past kKeysKept; O(log keys) per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

class WeightedMedian {
 public:
  // A row's figure and weight; a weight of 0 or less is left out.
  void Add(int64_t value, int64_t weight);
  // In the figures' unit; 0 without rows. Past kKeysKept distinct figures,
  // the middle of the merged bucket that holds it.
  double Value() const;

 private:
  static constexpr size_t kKeysKept = 1 << 16;
  std::map<int64_t, int64_t> counts;
  int64_t total = 0;
  int shift = 0;
};
