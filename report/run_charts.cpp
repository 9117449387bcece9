/*
 * Arithmetic behind the charts: how many rows make a point, how rows merge into a band, and how
 * dates and file times become milliseconds since 1970.
 */
#include "report/run_charts.h"

#include <algorithm>

#include "report/run_summary.h"

// Rounds up, so the limit holds: 3001 rows give 3 per point, thus 1001 points. No rows still give
// 1.
size_t RowsPerPoint(size_t rows) {
  return std::max<size_t>(1, (rows + kChartPoints - 1) / kChartPoints);
}

void Band::Add(double lowValue, double value, double highValue, double w) {
  low = std::min(low, lowValue);
  high = std::max(high, highValue);
  sum += value * w;
  weight += w;
}

// Rounds down where plain division truncates: -1 by 10 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, which puts the leap day last.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

int64_t WrittenMs(const WrittenTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kMsPerDay + t.msOfDay;
}

int64_t FileTimeMs(FileTime t) { return FloorDiv(t.ticks - kFileTimeUnixEpoch, 10'000); }
