// The logger's figures as Prometheus metrics, updated once per period row
// from the values the logger wrote (never from its files). Per device
// (labels device, host): frames and drops of its Stat rows and step-over
// windows as counters, the last Stat row's step figures, the nominal frame
// period and the age of the last frame at the row as gauges; per clock
// (label host, and clock for the drifts): the time source's offset from the
// system time and the age of its last time, the drifts against the monotonic
// clock and the jumps; the period and, through RowAge, the last row's age.
// Names: docs in the README ("Metrics").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "drift/clock_drift.h"
#include "logger/logger_state.h"
#include "metrics/row_age.h"

class RowMetrics final : public RowObserver {
 public:
  // Registers the metric families in `registry` and tells `rowAge` of every
  // row; both must outlive this. Every metric carries host="<host>".
  RowMetrics(prometheus::Registry& registry, RowAge& rowAge, const std::string& host);
  RowMetrics(const RowMetrics&) = delete;
  RowMetrics& operator=(const RowMetrics&) = delete;

  // Runs on the logger's thread. Metrics are atomic values that a scrape
  // reads on the server's threads; the first row adds each device's metrics
  // (a lock that a scrape may hold for the time it takes to serialise), every
  // later row only sets values. O(devices).
  void OnPeriodRow(const PeriodRow& row, const std::vector<Device>& devices) override;

 private:
  struct DeviceMetrics {
    prometheus::Counter* frames;
    prometheus::Counter* drops;
    prometheus::Counter* windows;
    prometheus::Gauge* mean;
    prometheus::Gauge* min;
    prometheus::Gauge* max;
    prometheus::Gauge* dispersion;
    prometheus::Gauge* lowQuantile;
    prometheus::Gauge* highQuantile;
    prometheus::Gauge* nominalPeriod;
    // Added with the first row at which the device has a frame.
    prometheus::Gauge* frameAge = nullptr;
    int64_t windowsSeen = 0;
  };
  struct ClockMetrics {
    ClockDrift drift;
    prometheus::Gauge* ppm;
    prometheus::Counter* jumps;
  };

  DeviceMetrics MakeDevice(const Device& device);
  ClockMetrics MakeClock(const std::string& clock);
  void NoteClock(ClockMetrics& clock, int64_t monotonicNs, int64_t clockNs);

  std::string host;
  RowAge& rowAge;
  prometheus::Family<prometheus::Counter>& framesFamily;
  prometheus::Family<prometheus::Counter>& dropsFamily;
  prometheus::Family<prometheus::Counter>& windowsFamily;
  prometheus::Family<prometheus::Gauge>& meanFamily;
  prometheus::Family<prometheus::Gauge>& minFamily;
  prometheus::Family<prometheus::Gauge>& maxFamily;
  prometheus::Family<prometheus::Gauge>& dispersionFamily;
  prometheus::Family<prometheus::Gauge>& lowQuantileFamily;
  prometheus::Family<prometheus::Gauge>& highQuantileFamily;
  prometheus::Family<prometheus::Gauge>& nominalPeriodFamily;
  prometheus::Family<prometheus::Gauge>& frameAgeFamily;
  prometheus::Family<prometheus::Gauge>& driftFamily;
  prometheus::Family<prometheus::Counter>& jumpsFamily;
  prometheus::Gauge& offset;
  prometheus::Family<prometheus::Gauge>& ageFamily;
  // Added with the first row that has a time from the time source: before
  // it there is no age to tell (nor, maybe, any time source).
  prometheus::Gauge* age = nullptr;
  int64_t lastTimeNs = 0;  // the monotonic clock at the last row that had one
  prometheus::Counter& rows;
  prometheus::Gauge& period;
  ClockMetrics system;
  ClockMetrics timeSource;
  ClockMetrics tick;
  std::vector<DeviceMetrics> deviceMetrics;  // by position in the device list
};
