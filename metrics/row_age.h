// The age of the last period row, told at scrape time: a logger that writes
// no more rows (stuck in a server call, say) still serves its metrics, and
// this age then grows while every figure set by a row stands still. Measured
// on the monotonic clock of the machine that runs the logger, so neither a
// step of its system time nor the scraper's clock bends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "platform/clock.h"

class RowAge final : public prometheus::Collectable {
 public:
  // `clock` (the logger's) must outlive this. The sample carries host="<host>".
  RowAge(const Clock& clock, const std::string& host);
  RowAge(const RowAge&) = delete;
  RowAge& operator=(const RowAge&) = delete;

  // Runs on the logger's thread: a row was written at `monotonicNs` (the
  // row's reading of clock.MonotonicNs()). Lock-free.
  void Note(int64_t monotonicNs) { rowNs.store(monotonicNs, std::memory_order_relaxed); }

  // Runs on the server's threads: tiklo_last_row_age_seconds, seconds from
  // the last row to now; no sample before the first row.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static constexpr int64_t kNoRow = std::numeric_limits<int64_t>::min();

  const Clock& clock;
  std::string host;
  std::atomic<int64_t> rowNs{kNoRow};
};
