// The choices the front ends offer: row periods and step-over thresholds,
// and how a stored or given value picks one of them.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

// Row periods, seconds, ascending.
constexpr int kPeriodSeconds[] = {1, 3, 5, 10, 30, 60};
constexpr int kPeriodCount = static_cast<int>(std::size(kPeriodSeconds));
// Step-over thresholds, milliseconds, ascending.
constexpr int kThresholdsMs[] = {1, 2, 3, 5, 10, 20, 40};
constexpr int kThresholdCount = static_cast<int>(std::size(kThresholdsMs));

// Index of the largest entry of `table` (n ascending entries, n >= 1) that is
// not above `value`; 0 for any value below the second entry.
int SelectEntry(const int* table, int n, int32_t value);

// A table's entries as a message names them: "1, 3, 5, 10, 30 or 60".
std::string EntriesText(const int* table, int n);
