/*
 * Linear scans over small tables.
 */
#include "logger/settings_tables.h"

int SelectEntry(const int* table, int n, int32_t value) {
  int i = 1;
  while (i < n && table[i] <= value) ++i;
  // For 1, 3, 5 and value 4, i stops at 2, giving index 1.
  return i - 1;
}

std::string EntriesText(const int* table, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += i + 1 < n ? ", " : " or ";
    text += std::to_string(table[i]);
  }
  return text;
}
