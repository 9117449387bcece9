/*
 * Turns each period row into Prometheus values. The constructor registers the families and adds
 * the samples of the host and its clocks; device samples, and some others that may have no value
 * yet, are added once OnPeriodRow has something to set. OnPeriodRow drives the rest: failed files,
 * stalls, clocks, then the devices by index. Running totals go through Advance, which remembers
 * the last one seen, while counts that belong to a single row are added directly.
 */
#include "metrics/row_metrics.h"

#include <limits>

#include "platform/file_time.h"
#include "platform/output_file.h"

namespace {

// Steps, delays and file times are counted in units of 100 ns: 333333 units are 0.0333333 s.
constexpr double kSecondsPer100ns = 1e-7;

// Takes counter and gauge builders alike. The registry owns the family returned, so it must
// outlive the use of the reference.
template <typename Builder>
auto& Build(Builder builder, prometheus::Registry& registry, const char* name, const char* help) {
  return builder.Name(name).Help(help).Register(registry);
}

// A counter follows a total that only grows, counted in `unit`s.
void Advance(prometheus::Counter& counter, int64_t total, int64_t* seen, double unit = 1) {
  // From 9 seen to a total of 12 the counter rises by 3. A total that fell to 4 adds nothing, as a
  // counter cannot go down, and counting resumes from 4.
  if (total > *seen) counter.Increment(static_cast<double>(total - *seen) * unit);
  *seen = total;
}

}  // namespace

// Members are initialised in the order the class declares them, so `host`, `driftFamily` and
// `jumpsFamily` must be declared ahead of the members whose initialisers use them, such as the
// three clocks.
RowMetrics::RowMetrics(prometheus::Registry& registry, RowAge& rowAge, const std::string& host)
    : host(host),
      rowAge(rowAge),
      framesFamily(Build(prometheus::BuildCounter(), registry, "tiklo_frames_total",
                         "Frames counted in the device's Stat rows (steps).")),
      dropsFamily(Build(prometheus::BuildCounter(), registry, "tiklo_dropped_frames_total",
                        "Frames missing in the device's Stat rows.")),
      windowsFamily(Build(prometheus::BuildCounter(), registry, "tiklo_step_over_windows_total",
                          "Step-over windows opened for the device.")),
      lostFamily(Build(prometheus::BuildCounter(), registry, "tiklo_frames_lost_total",
                       "Frames lost by the device, by where they were lost (cause).")),
      meanFamily(Build(prometheus::BuildGauge(), registry, "tiklo_step_mean_seconds",
                       "Mean frame step of the last Stat row.")),
      minFamily(Build(prometheus::BuildGauge(), registry, "tiklo_step_min_seconds",
                      "Smallest frame step of the last Stat row.")),
      maxFamily(Build(prometheus::BuildGauge(), registry, "tiklo_step_max_seconds",
                      "Largest frame step of the last Stat row.")),
      dispersionFamily(Build(prometheus::BuildGauge(), registry, "tiklo_step_dispersion_seconds",
                             "Standard deviation of the frame steps of the last Stat row.")),
      // Gauges of their own: a "quantile" label belongs to summaries.
      lowQuantileFamily(
          Build(prometheus::BuildGauge(), registry, "tiklo_step_quantile_low_seconds",
                "Lower 10 % quantile (0.1) of the frame steps of the last Stat row.")),
      highQuantileFamily(
          Build(prometheus::BuildGauge(), registry, "tiklo_step_quantile_high_seconds",
                "Upper 10 % quantile (0.9) of the frame steps of the last Stat row.")),
      nominalPeriodFamily(Build(prometheus::BuildGauge(), registry,
                                "tiklo_device_nominal_period_seconds",
                                "The device's nominal frame period: 1 / the rate the server "
                                "reports.")),
      frameAgeFamily(Build(prometheus::BuildGauge(), registry,
                           "tiklo_device_last_frame_age_seconds",
                           "System time of the last row minus the arrival time of the device's "
                           "last frame.")),
      capturedFamily(Build(prometheus::BuildCounter(), registry, "tiklo_captured_frames_total",
                           "Frames of the device's Latency rows with a capture time.")),
      latencyMinFamily(Build(prometheus::BuildGauge(), registry, "tiklo_latency_min_seconds",
                             "Least delay from capture to arrival in the last Latency row.")),
      latencyMedianFamily(Build(prometheus::BuildGauge(), registry, "tiklo_latency_median_seconds",
                                "Median delay from capture to arrival in the last Latency row.")),
      latencyP90Family(Build(prometheus::BuildGauge(), registry, "tiklo_latency_p90_seconds",
                             "90 % quantile (0.9) of the delay from capture to arrival in the "
                             "last Latency row.")),
      latencyMaxFamily(Build(prometheus::BuildGauge(), registry, "tiklo_latency_max_seconds",
                             "Greatest delay from capture to arrival in the last Latency row.")),
      senderOffsetFamily(Build(prometheus::BuildGauge(), registry,
                               "tiklo_sender_clock_offset_seconds",
                               "The sender's clock minus the time source (or the system time) "
                               "in the last Latency row, from its least delayed frame.")),
      senderAgainstFamily(Build(prometheus::BuildGauge(), registry,
                                "tiklo_sender_clock_against_time_source",
                                "1 when the last Latency row's offset is against the time "
                                "source, 0 when against the system time.")),
      driftFamily(Build(prometheus::BuildGauge(), registry, "tiklo_clock_drift_ppm",
                        "Drift against the monotonic clock since the start, least squares, "
                        "jumps left out.")),
      jumpsFamily(Build(prometheus::BuildCounter(), registry, "tiklo_clock_jumps_total",
                        "Rows at which the clock moved more than 10 ms apart from the "
                        "monotonic clock.")),
      offset(Build(prometheus::BuildGauge(), registry, "tiklo_time_source_offset_seconds",
                   "Time source minus system time at the last row.")
                 .Add({{"host", host}})),
      ageFamily(Build(prometheus::BuildGauge(), registry, "tiklo_time_source_age_seconds",
                      "Seconds since the last row that had a time from the time source.")),
      rows(Build(prometheus::BuildCounter(), registry, "tiklo_rows_total",
                 "Period rows that reached times.csv.")
               .Add({{"host", host}})),
      period(Build(prometheus::BuildGauge(), registry, "tiklo_period_seconds",
                   "The period that made the last row due.")
                 .Add({{"host", host}})),
      stalls(Build(prometheus::BuildCounter(), registry, "tiklo_stalls_total",
                   "Stalls of Tiklo itself: times it did not run.")
                 .Add({{"host", host}})),
      stallSeconds(Build(prometheus::BuildCounter(), registry, "tiklo_stall_seconds_total",
                         "Seconds Tiklo itself did not run, its stalls summed.")
                       .Add({{"host", host}})),
      fileFailedFamily(Build(prometheus::BuildGauge(), registry, "tiklo_file_failed",
                             "1 once a write to the output file failed: it takes no more.")),
      system(MakeClock("system")),
      timeSource(MakeClock("time_source")),
      tick(MakeClock("tick")) {}

// Called from the constructor, so a clock's two samples are served from the start, at 0 until
// NoteClock changes them.
RowMetrics::ClockMetrics RowMetrics::MakeClock(const std::string& clock) {
  const prometheus::Labels labels{{"host", host}, {"clock", clock}};
  return ClockMetrics{ClockDrift(), &driftFamily.Add(labels), &jumpsFamily.Add(labels)};
}

// Adds a counter for each loss cause at once, so a cause that has not occurred shows as 0 rather
// than being absent.
RowMetrics::DeviceMetrics RowMetrics::MakeDevice(const Device& device) {
  const prometheus::Labels labels{{"host", host}, {"device", device.name}};
  DeviceMetrics m;
  m.frames = &framesFamily.Add(labels);
  m.drops = &dropsFamily.Add(labels);
  m.windows = &windowsFamily.Add(labels);
  m.nominalPeriod = &nominalPeriodFamily.Add(labels);
  for (int i = 0; i < kLossCauses; ++i) {
    // A fresh copy for each cause: emplace keeps the value of a key already present, so a shared
    // map would give every counter the first cause.
    prometheus::Labels cause = labels;
    cause.emplace("cause", LossCauseName(static_cast<LossCause>(i)));
    m.lost[i] = &lostFamily.Add(cause);
  }
  // The rate exactly: 30 fps is 0.0333... s, not the files' whole 33 ms.
  m.nominalPeriod->Set(1.0 / device.nominalFrameRate);
  return m;
}

// Put off until the device has a Stat row: a gauge is served as 0 from Add on, which would read as
// a measured step. The six pointers share one type, so a wrong order here would compile and
// mislabel the values.
RowMetrics::StepGauges RowMetrics::MakeSteps(const Device& device) {
  const prometheus::Labels labels{{"host", host}, {"device", device.name}};
  return StepGauges{&meanFamily.Add(labels),        &minFamily.Add(labels),
                    &maxFamily.Add(labels),         &dispersionFamily.Add(labels),
                    &lowQuantileFamily.Add(labels), &highQuantileFamily.Add(labels)};
}

// The captured counter is put off along with the gauges, so a device without a Latency row shows
// none of these samples.
RowMetrics::LatencyGauges RowMetrics::MakeLatency(const Device& device) {
  const prometheus::Labels labels{{"host", host}, {"device", device.name}};
  return LatencyGauges{&capturedFamily.Add(labels),      &latencyMinFamily.Add(labels),
                       &latencyMedianFamily.Add(labels), &latencyP90Family.Add(labels),
                       &latencyMaxFamily.Add(labels),    &senderOffsetFamily.Add(labels),
                       &senderAgainstFamily.Add(labels)};
}

// Callers convert both readings to nanoseconds first. A true result from Add counts as one jump;
// while Ppm has no value, the gauge keeps the one it had.
void RowMetrics::NoteClock(ClockMetrics& clock, int64_t monotonicNs, int64_t clockNs) {
  if (clock.drift.Add(monotonicNs, clockNs)) clock.jumps->Increment();
  if (const std::optional<double> ppm = clock.drift.Ppm()) clock.ppm->Set(*ppm);
}

// Needs `lastLatency` to be set, which OnPeriodRow checks. The row's captured count is added
// whole, so passing the same row twice would count its frames twice.
void RowMetrics::NoteLatency(DeviceMetrics& m, const Device& device) {
  const LatencyRow& l = *device.lastLatency;
  if (!m.latency) m.latency = MakeLatency(device);
  const LatencyGauges& g = *m.latency;
  g.captured->Increment(l.captured);
  // A row without a capture time has no delay: none shown rather than the
  // last one's.
  const double none = std::numeric_limits<double>::quiet_NaN();
  // A delay of 250000 units becomes 0.025 s; with no captured frames the result is NaN whatever
  // the units say.
  const auto seconds = [&](int64_t units) {
    return l.captured > 0 ? static_cast<double>(units) * kSecondsPer100ns : none;
  };
  g.min->Set(seconds(l.minDelay));
  g.median->Set(seconds(l.medianDelay));
  g.p90->Set(seconds(l.p90Delay));
  g.max->Set(seconds(l.maxDelay));
  g.offset->Set(seconds(l.offset));
  // NaN here as well: a 0 would claim an offset measured against the system time.
  g.againstTimeSource->Set(l.captured == 0                             ? none
                           : l.against == OffsetReference::kTimeSource ? 1
                                                                       : 0);
}

// `failedFilesSeen` is an index into the list of failed files, so names must only be appended to
// it. With 2 seen and 3 listed, only index 2 is handled.
void RowMetrics::NoteFailedFiles() {
  // The logger's own file, which every row goes to: open, or there is no row.
  if (!timesCsvShown) {
    // Add without Set leaves the gauge at 0, meaning not failed. A failure listed under this same
    // name would get this very gauge and set it to 1.
    fileFailedFamily.Add({{"host", host}, {"file", "times.csv"}});
    timesCsvShown = true;
  }
  const std::vector<std::string> failed = FailedOutputFiles();
  for (; failedFilesSeen < failed.size(); ++failedFilesSeen) {
    // A name listed again gets the gauge it has.
    fileFailedFamily.Add({{"host", host}, {"file", failed[failedFilesSeen]}}).Set(1);
  }
}

// Only the row count and the row's age depend on the row being on disk; the other figures are
// updated either way.
void RowMetrics::OnPeriodRow(const PeriodRow& row, const std::vector<Device>& devices) {
  // A row that did not reach the disk is none for a reader of the files:
  // the row's age then grows as if Tiklo wrote nothing.
  if (row.rowOnDisk) {
    rows.Increment();
    rowAge.Note(row.monotonicNs);
  }
  NoteFailedFiles();
  period.Set(row.periodMs * 1e-3);
  Advance(stalls, row.stallsTotal, &stallsSeen);
  // The total seen stays in whole nanoseconds and only the difference becomes seconds:
  // 2,000,000,000 more adds 2.
  Advance(stallSeconds, row.stallNsTotal, &stallNsSeen, 1e-9);
  NoteClock(system, row.monotonicNs, row.system100ns * 100);
  // The tick total is in milliseconds, hence the factor to nanoseconds.
  NoteClock(tick, row.monotonicNs, row.elapsedTickTotal * 1'000'000);
  if (row.ntpTime) {
    // The epoch must come off before the factor of 100 below: a present-day file time, about
    // 1.3e17 units since 1601, would overflow int64_t as nanoseconds, while the count since 1970
    // fits.
    const int64_t ntp100ns = row.ntpTime->ticks - kFileTimeUnixEpoch;  // since 1970
    NoteClock(timeSource, row.monotonicNs, ntp100ns * 100);
    // Positive when the time source is ahead: 20000 units give 0.002 s. The subtraction is done on
    // integers because counts since 1970 are too large for a double to hold exactly.
    offset.Set(static_cast<double>(ntp100ns - row.system100ns) * kSecondsPer100ns);
    lastTimeNs = row.monotonicNs;
    if (age == nullptr) age = &ageFamily.Add({{"host", host}});
  }
  // Outside the block above, so that rows without a time make the age grow: 10 s after the last
  // time it shows 10, and a row with a time sets it to 0. Before the first time there is no
  // sample.
  if (age != nullptr) age->Set(static_cast<double>(row.monotonicNs - lastTimeNs) * 1e-9);
  // The index alone ties a device to its metrics. In a reordered list, one device's counts would
  // go out under another's labels.
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& device = devices[i];
    // The device list stays as set-up made it.
    if (i == deviceMetrics.size()) deviceMetrics.push_back(MakeDevice(device));
    DeviceMetrics& m = deviceMetrics[i];
    Advance(*m.windows, device.capture.WindowsOpened(), &m.windowsSeen);
    for (int c = 0; c < kLossCauses; ++c) {
      Advance(*m.lost[c], device.lost.frames[c], &m.lostSeen.frames[c]);
    }
    // Both on the system time of this machine, as "times.csv" shows them;
    // a device that has shown no frame yet has no age to tell.
    if (device.lastStamp.time != 0) {
      if (m.frameAge == nullptr) {
        m.frameAge = &frameAgeFamily.Add({{"host", host}, {"device", device.name}});
      }
      const int64_t frame100ns = device.lastStamp.time - kFileTimeUnixEpoch;  // since 1970
      // Grows while no new frame arrives: 5,000,000 units are 0.5 s. It can turn negative if the
      // system time is set back after the frame.
      m.frameAge->Set(static_cast<double>(row.system100ns - frame100ns) * kSecondsPer100ns);
    }
    if (device.lastLatency) NoteLatency(m, device);
    // Comes after the windows, losses, frame age and latency, which do not need a Stat row; the
    // rest of the loop does.
    if (!device.lastRow) continue;
    const StepRow& r = *device.lastRow;
    // These two counts belong to the one row and are added whole, unlike the running totals given
    // to Advance above.
    m.frames->Increment(r.cnt);
    m.drops->Increment(r.drops);
    if (!m.steps) m.steps = MakeSteps(device);
    const StepGauges& g = *m.steps;
    // The extremes and quantiles are stored relative to the mean: with mean 333333 and minStep
    // -3333 the smallest step is 330000 units, 0.033 s. The dispersion is a width, so the mean is
    // not added to it.
    const double mean = static_cast<double>(r.mean);
    g.mean->Set(mean * kSecondsPer100ns);
    g.min->Set((mean + static_cast<double>(r.minStep)) * kSecondsPer100ns);
    g.max->Set((mean + static_cast<double>(r.maxStep)) * kSecondsPer100ns);
    g.dispersion->Set(static_cast<double>(r.disp) * kSecondsPer100ns);
    g.lowQuantile->Set((mean + static_cast<double>(r.min10q)) * kSecondsPer100ns);
    g.highQuantile->Set((mean + static_cast<double>(r.max10q)) * kSecondsPer100ns);
  }
}
