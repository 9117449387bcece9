#include "report/run_summary.h"

#include <algorithm>
#include <cmath>

#include "drift/clock_drift.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

ClockSummary SummariseClocks(const TimesRun& run) {
  ClockSummary s;
  s.headerLine = run.headerLine;
  s.rows = run.rows.size();
  s.hasTimeSource = run.hasTimeSource;
  const size_t devices = run.deviceLabels.size();
  for (const std::string& label : run.deviceLabels) s.frameClocks.push_back({label, {}});
  if (run.rows.empty()) return s;
  s.firstSystemMs = run.rows.front().systemMs;

  const std::vector<PlacedRow> placed = PlaceRows(run);
  s.seconds = static_cast<double>(placed.back().steadyMs - placed.front().steadyMs) / 1000;
  ClockDrift system, timeSource, tick;
  std::vector<LineFit> frameFits(devices);
  std::vector<int64_t> lastFrames(devices, 0);
  double offsetSum = 0;
  size_t offsetRows = 0;
  Range offset{0, INFINITY, -INFINITY};
  for (size_t i = 0; i < placed.size(); ++i) {
    const PlacedRow& p = placed[i];
    const TimesRow& row = run.rows[i];
    const int64_t steadyNs = p.steadyMs * kNsPerMs;
    auto note = [&](const char* clock, ClockDrift& drift, int64_t clockMs) {
      if (const std::optional<int64_t> jump = drift.Add(steadyNs, clockMs * kNsPerMs)) {
        s.jumps.push_back({clock, row.line, row.systemMs,
                           static_cast<double>(p.steadyMs - placed.front().steadyMs) / 1000,
                           static_cast<double>(*jump) / kNsPerMs});
      }
    };
    note("system time", system, p.systemMs);
    if (p.hasNtp) {
      note("time source", timeSource, p.ntpMs);
      const double ms = static_cast<double>(p.ntpMs - p.systemMs);
      offsetSum += ms;
      ++offsetRows;
      offset.min = std::min(offset.min, ms);
      offset.max = std::max(offset.max, ms);
    } else if (run.hasTimeSource) {
      if (i == 0 || placed[i - 1].hasNtp) {
        s.timeSourceGaps.push_back(
            {row.line, row.systemMs,
             static_cast<double>(p.steadyMs - placed.front().steadyMs) / 1000, 0});
      }
      ++s.timeSourceGaps.back().rows;
    }
    note("tick counter", tick, p.tickMs);
    for (size_t d = 0; d < devices; ++d) {
      const DeviceCell& cell = run.cells[i * devices + d];
      if (cell.frame == lastFrames[d]) continue;  // no new frame: its time says nothing
      lastFrames[d] = cell.frame;
      const int64_t frameMs = PlaceNear(cell.ms, p.systemMs);
      frameFits[d].Add(static_cast<double>(p.steadyMs) / 1000,
                       static_cast<double>(frameMs - p.steadyMs) / 1000);
    }
  }
  s.systemPpm = system.Ppm();
  s.tickPpm = tick.Ppm();
  if (offsetRows > 0) {
    s.timeSourcePpm = timeSource.Ppm();
    offset.mean = offsetSum / static_cast<double>(offsetRows);
    s.offsetMs = offset;
  }
  for (size_t d = 0; d < devices; ++d) {
    if (const std::optional<double> slope = frameFits[d].Slope()) {
      s.frameClocks[d].ppm = *slope * 1e6;
    }
  }
  return s;
}

DeviceSummary SummariseDevice(const std::string& key, const DeviceFiles& files) {
  DeviceSummary s;
  s.key = key;
  s.label = key;
  s.statFile = files.statFile;
  s.runs = files.statRuns.size();
  double stepSum = 0;
  bool first = true;
  for (size_t r = 0; r < files.statRuns.size(); ++r) {
    const std::vector<StepRow>& rows = files.statRuns[r].rows;
    if (rows.empty()) continue;
    const StepRow& last = rows.back();
    // The last row ends about its steps and drops after it began.
    s.seconds += static_cast<double>(last.filetime0.ticks - rows.front().filetime0.ticks +
                                     (int64_t{last.cnt} + last.drops) * last.mean) /
                 1e7;
    for (const StepRow& row : rows) {
      ++s.rows;
      s.frames += row.cnt;
      s.drops += row.drops;
      stepSum += static_cast<double>(row.mean) * row.cnt;
      if (!s.worstRow || row.disp > s.worstRow->disp) {
        s.worstRow = row;
        s.worstRun = r + 1;
      }
      if (first) {
        s.lowestMin10q = s.highestMin10q = row.min10q;
        s.lowestMax10q = s.highestMax10q = row.max10q;
        first = false;
      }
      s.lowestMin10q = std::min(s.lowestMin10q, row.min10q);
      s.highestMin10q = std::max(s.highestMin10q, row.min10q);
      s.lowestMax10q = std::min(s.lowestMax10q, row.max10q);
      s.highestMax10q = std::max(s.highestMax10q, row.max10q);
    }
  }
  if (s.frames > 0) {
    s.meanStep = stepSum / static_cast<double>(s.frames);
    s.nominalRate = NominalRateFor(s.meanStep);
  }
  for (const StepOverFile& file : files.stepOverFiles) {
    s.stepOver.push_back({file.fileName, file.thresholdMs, file.windows.size()});
  }
  return s;
}

}  // namespace

int64_t PlaceNear(int32_t msOfDay, int64_t nearMs) {
  const int64_t days =
      static_cast<int64_t>(std::floor(static_cast<double>(nearMs - msOfDay) / kMsPerDay + 0.5));
  return msOfDay + days * kMsPerDay;
}

std::vector<PlacedRow> PlaceRows(const TimesRun& run) {
  std::vector<PlacedRow> placed;
  placed.reserve(run.rows.size());
  for (const TimesRow& row : run.rows) {
    PlacedRow p;
    p.steadyMs = row.steadyMs;
    p.tickMs = row.tickMs;
    p.systemMs = placed.empty()
                     ? row.systemMs
                     : PlaceNear(row.systemMs,
                                 placed.back().systemMs + (row.steadyMs - placed.back().steadyMs));
    if (run.hasTimeSource && row.ntpMs >= 0) {
      p.ntpMs = PlaceNear(row.ntpMs, p.systemMs);
      p.hasNtp = true;
    }
    placed.push_back(p);
  }
  return placed;
}

std::optional<double> NominalRateFor(double meanStep) {
  static constexpr double kRates[] = {23.976, 24,    25,  29.97, 30,     48, 50,
                                      60,     59.94, 100, 120,   119.88, 240};
  if (!(meanStep > 0)) return std::nullopt;
  const double rate = 1e7 / meanStep;
  std::optional<double> best;
  for (double r : kRates) {
    const double off = std::fabs(rate / r - 1);
    if (off <= 0.01 && (!best || off < std::fabs(rate / *best - 1))) best = r;
  }
  return best;
}

RunSummary SummariseRun(const RunFolder& folder) {
  RunSummary summary;
  for (const TimesRun& run : folder.timesRuns) summary.clocks.push_back(SummariseClocks(run));
  for (const auto& [key, files] : folder.devices) {
    summary.devices.push_back(SummariseDevice(key, files));
    for (const TimesRun& run : folder.timesRuns) {
      for (const std::string& label : run.deviceLabels) {
        if (DeviceKey(label) == key) summary.devices.back().label = label;
      }
    }
  }
  return summary;
}
