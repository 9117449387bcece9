// The logger's figures as Prometheus metrics, updated once per period row
// from the values the logger wrote (never from its files). Per device
// (labels device, host): frames and drops of its Stat rows, frames lost by
// cause and step-over windows as counters; the last Stat row's step figures
// (from its first Stat row on), the nominal frame period and the age of the
// last frame at the row as gauges; for a device whose frames carry capture
// times, from its first Latency row on, the frames with one as a counter and
// the last row's delays and sender clock offset as gauges. Per clock (label host, and clock for the
// drifts): the time source's offset from the system time and the age of its
// last time, the drifts against the monotonic clock and the jumps. For the
// run: the rows that reached "times.csv" and, through RowAge, the last one's
// age; the period; Tiklo's stalls; each output file that failed. Names: docs
// in docs/metrics.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "devices/frame_loss.h"
#include "drift/clock_drift.h"
#include "logger/logger_state.h"
#include "metrics/row_age.h"

class RowMetrics final : public RowObserver {
 public:
  // Registers the metric families in `registry` and tells `rowAge` of every
  // row that reached "times.csv"; both must outlive this. Every metric
  // carries host="<host>".
  RowMetrics(prometheus::Registry& registry, RowAge& rowAge, const std::string& host);
  RowMetrics(const RowMetrics&) = delete;
  RowMetrics& operator=(const RowMetrics&) = delete;

  // Runs on the logger's thread. Metrics are atomic values that a scrape
  // reads on the server's threads; the first row adds each device's metrics,
  // a device's first Stat row its step gauges and a failed file its gauge (a
  // lock that a scrape may hold for the time it takes to serialise), every
  // later row only sets values. O(devices), and a copy of the failed files'
  // names (platform/output_file.h).
  void OnPeriodRow(const PeriodRow& row, const std::vector<Device>& devices) override;

 private:
  // A Stat row's figures, absolute steps in seconds.
  struct StepGauges {
    prometheus::Gauge* mean;
    prometheus::Gauge* min;
    prometheus::Gauge* max;
    prometheus::Gauge* dispersion;
    prometheus::Gauge* lowQuantile;
    prometheus::Gauge* highQuantile;
  };
  // A Latency row's figures, seconds.
  struct LatencyGauges {
    prometheus::Counter* captured;
    prometheus::Gauge* min;
    prometheus::Gauge* median;
    prometheus::Gauge* p90;
    prometheus::Gauge* max;
    prometheus::Gauge* offset;
    prometheus::Gauge* againstTimeSource;
  };
  struct DeviceMetrics {
    prometheus::Counter* frames = nullptr;
    prometheus::Counter* drops = nullptr;
    prometheus::Counter* windows = nullptr;
    prometheus::Counter* lost[kLossCauses] = {};  // by LossCause
    prometheus::Gauge* nominalPeriod = nullptr;
    // Added with the device's first Stat row: before it there is no step.
    std::optional<StepGauges> steps;
    // Added with the first row at which the device has a frame.
    prometheus::Gauge* frameAge = nullptr;
    // Added with the device's first Latency row.
    std::optional<LatencyGauges> latency;
    int64_t windowsSeen = 0;
    FrameLoss lostSeen;
  };
  struct ClockMetrics {
    ClockDrift drift;
    prometheus::Gauge* ppm;
    prometheus::Counter* jumps;
  };

  DeviceMetrics MakeDevice(const Device& device);
  StepGauges MakeSteps(const Device& device);
  LatencyGauges MakeLatency(const Device& device);
  void NoteFailedFiles();
  void NoteLatency(DeviceMetrics& m, const Device& device);
  ClockMetrics MakeClock(const std::string& clock);
  void NoteClock(ClockMetrics& clock, int64_t monotonicNs, int64_t clockNs);

  std::string host;
  RowAge& rowAge;
  prometheus::Family<prometheus::Counter>& framesFamily;
  prometheus::Family<prometheus::Counter>& dropsFamily;
  prometheus::Family<prometheus::Counter>& windowsFamily;
  prometheus::Family<prometheus::Counter>& lostFamily;
  prometheus::Family<prometheus::Gauge>& meanFamily;
  prometheus::Family<prometheus::Gauge>& minFamily;
  prometheus::Family<prometheus::Gauge>& maxFamily;
  prometheus::Family<prometheus::Gauge>& dispersionFamily;
  prometheus::Family<prometheus::Gauge>& lowQuantileFamily;
  prometheus::Family<prometheus::Gauge>& highQuantileFamily;
  prometheus::Family<prometheus::Gauge>& nominalPeriodFamily;
  prometheus::Family<prometheus::Gauge>& frameAgeFamily;
  prometheus::Family<prometheus::Counter>& capturedFamily;
  prometheus::Family<prometheus::Gauge>& latencyMinFamily;
  prometheus::Family<prometheus::Gauge>& latencyMedianFamily;
  prometheus::Family<prometheus::Gauge>& latencyP90Family;
  prometheus::Family<prometheus::Gauge>& latencyMaxFamily;
  prometheus::Family<prometheus::Gauge>& senderOffsetFamily;
  prometheus::Family<prometheus::Gauge>& senderAgainstFamily;
  prometheus::Family<prometheus::Gauge>& driftFamily;
  prometheus::Family<prometheus::Counter>& jumpsFamily;
  prometheus::Gauge& offset;
  prometheus::Family<prometheus::Gauge>& ageFamily;
  // Added with the first row that has a time from the time source: before
  // it there is no age to tell (nor, maybe, any time source).
  prometheus::Gauge* age = nullptr;
  int64_t lastTimeNs = 0;     // the monotonic clock at the last row that had one
  prometheus::Counter& rows;  // those that reached "times.csv"
  prometheus::Gauge& period;
  prometheus::Counter& stalls;
  prometheus::Counter& stallSeconds;
  int64_t stallsSeen = 0;
  int64_t stallNsSeen = 0;
  prometheus::Family<prometheus::Gauge>& fileFailedFamily;
  // "times.csv" from the first row on (at 0 until it fails); every other
  // file once it fails.
  bool timesCsvShown = false;
  size_t failedFilesSeen = 0;  // of FailedOutputFiles(), which only grows
  ClockMetrics system;
  ClockMetrics timeSource;
  ClockMetrics tick;
  std::vector<DeviceMetrics> deviceMetrics;  // by position in the device list
};
