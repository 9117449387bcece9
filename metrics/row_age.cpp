/*
 * Works out the age afresh at each scrape from the single atomic that Note writes, so it needs no
 * lock and no further row to grow.
 */
#include "metrics/row_age.h"

RowAge::RowAge(const Clock& clock, const std::string& host) : clock(clock), host(host) {}

std::vector<prometheus::MetricFamily> RowAge::Collect() const {
  // Loaded once, so that the test and the subtraction use the same row.
  const int64_t row = rowNs.load(std::memory_order_relaxed);
  if (row == kNoRow) return {};
  prometheus::MetricFamily family{"tiklo_last_row_age_seconds",
                                  "Seconds since the last period row was written, at the scrape.",
                                  prometheus::MetricType::Gauge,
                                  {}};
  prometheus::ClientMetric metric;
  metric.label = {{"host", host}};
  metric.gauge.value = static_cast<double>(clock.MonotonicNs() - row) * 1e-9;
  family.metric.push_back(metric);
  return {family};
}
