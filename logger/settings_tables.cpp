/*
 * Scans upward and stops at the first entry above the value: 7 in kPeriodSeconds gives index 2.
 */
#include "logger/settings_tables.h"

int SelectEntry(const int* table, int n, int32_t value) {
  int i = 1;
  while (i < n && table[i] <= value) ++i;
  return i - 1;
}
