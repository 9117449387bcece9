/*
 * Checks SelectEntry on the period and threshold tables, from the int32 minimum, which still gives
 * index 0, to the int32 maximum.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "logger/settings_tables.h"

namespace {

struct SelectCase {
  int32_t value;
  int expected;
};

TEST(SelectEntry, PicksTheLargestEntryNotAboveTheValue) {
  const SelectCase periods[] = {
      {std::numeric_limits<int32_t>::min(), 0},
      {-5, 0},
      {0, 0},
      {1, 0},
      {2, 0},
      {3, 1},
      {7, 2},
      {10, 3},
      {29, 3},
      {60, 5},
      {1000, 5},
      {std::numeric_limits<int32_t>::max(), 5},
  };
  for (const SelectCase& c : periods) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SelectEntry(kPeriodSeconds, kPeriodCount, c.value), c.expected);
  }
  // A value past an entry keeps that entry's index: 10 and 15 both give 4, 40 and 41 both 6.
  const SelectCase thresholds[] = {{0, 0}, {1, 0}, {4, 2}, {10, 4}, {15, 4}, {40, 6}, {41, 6}};
  for (const SelectCase& c : thresholds) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SelectEntry(kThresholdsMs, kThresholdCount, c.value), c.expected);
  }
}

}  // namespace
