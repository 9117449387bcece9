#include "report/run_summary.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "drift/clock_drift.h"

namespace {

constexpr int64_t kJumpMs = kClockJumpNs / 1'000'000;
constexpr int64_t kQuarterHourMs = 900'000;

double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }

// Whether `apartMs` is a whole, non-zero number of quarter hours (give or
// take what the clocks move between rows); that number times a quarter hour.
std::optional<int64_t> QuarterHours(int64_t apartMs) {
  const int64_t quarters =
      (apartMs + (apartMs >= 0 ? 1 : -1) * kQuarterHourMs / 2) / kQuarterHourMs;
  if (quarters == 0 || std::llabs(apartMs - quarters * kQuarterHourMs) > kJumpMs) {
    return std::nullopt;
  }
  return quarters * kQuarterHourMs;
}

// What a device's column shows, followed row by row.
struct FrameTrack {
  DeviceClock* out = nullptr;
  double stepMs = 0;  // its mean step; 0 when not known
  StretchFit fit;
  bool seen = false;
  int64_t lastFrame = 0;
  int64_t lastFrameSteadyMs = 0;  // its last frame's time on the monotonic clock
  int32_t lastFrameWrittenMs = 0;
  int firstQuietLine = 0;  // the first row after it without a new frame; 0: none yet
};

class ClockReader {
 public:
  ClockReader(const TimesRun& run, const std::unordered_map<std::string, double>& stepsMs)
      : run(run) {
    s.headerLine = run.headerLine;
    s.rows = run.rows.size();
    s.hasTimeSource = run.hasTimeSource;
    s.devices.resize(run.deviceLabels.size());
    tracks.resize(run.deviceLabels.size());
    for (size_t d = 0; d < tracks.size(); ++d) {
      s.devices[d].label = run.deviceLabels[d];
      tracks[d].out = &s.devices[d];
      const auto step = stepsMs.find(run.deviceLabels[d]);
      if (step != stepsMs.end()) tracks[d].stepMs = step->second;
    }
  }

  ClockSummary Read() && {
    if (run.rows.empty()) return std::move(s);
    placed = PlaceRows(run);
    first = placed.front();
    s.firstSystemMs = run.rows.front().systemMs;
    s.lastSystemMs = run.rows.back().systemMs;
    s.seconds = Seconds(placed.back().steadyMs - first.steadyMs);
    rowPeriodMs = placed.size() > 1 ? static_cast<double>(placed.back().steadyMs - first.steadyMs) /
                                          static_cast<double>(placed.size() - 1)
                                    : 0;
    EstimateSteps();
    for (size_t i = 0; i < placed.size(); ++i) Row(i);
    Finish();
    return std::move(s);
  }

 private:
  // A device without a Stat file: its mean step from its frame numbers and
  // times in this run, over the rows a frame came in one row after another
  // (a stall would bend it).
  void EstimateSteps() {
    const size_t devices = tracks.size();
    for (size_t d = 0; d < devices; ++d) {
      if (tracks[d].stepMs > 0) continue;
      int64_t spanMs = 0, frames = 0;
      std::optional<std::pair<int64_t, int64_t>> last;  // frame number and time
      for (size_t i = 0; i < placed.size(); ++i) {
        const DeviceCell& cell = run.cells[i * devices + d];
        const PlacedRow& p = placed[i];
        // On the monotonic clock, by the frame's age at its row.
        const int64_t ms = p.steadyMs - (p.systemMs - PlaceNear(cell.ms, p.systemMs));
        if (last && cell.frame > last->first && ms > last->second &&
            static_cast<double>(ms - last->second) <= 2 * rowPeriodMs) {
          spanMs += ms - last->second;
          frames += cell.frame - last->first;
        }
        if (!last || cell.frame != last->first) last = {cell.frame, ms};
      }
      if (frames > 0) tracks[d].stepMs = static_cast<double>(spanMs) / static_cast<double>(frames);
    }
  }

  void Jump(const char* clock, size_t i, int64_t apartMs) {
    s.jumps.push_back(
        {clock, run.rows[i].line, run.rows[i].systemMs, Since(i), static_cast<double>(apartMs)});
  }

  double Since(size_t i) const { return Seconds(placed[i].steadyMs - first.steadyMs); }

  void Row(size_t i) {
    const PlacedRow& p = placed[i];
    const TimesRow& row = run.rows[i];
    const int64_t steadyMs = p.steadyMs - first.steadyMs;
    bool systemBroke = false;
    if (i > 0) {
      const PlacedRow& q = placed[i - 1];
      const int64_t apartMs = (p.systemMs - q.systemMs) - (p.steadyMs - q.steadyMs);
      if (std::llabs(apartMs) > kJumpMs) {
        const std::optional<int64_t> zone = QuarterHours(apartMs);
        // With a time source, a zone change leaves its difference to the
        // system time as it was; without one, a whole number of quarter
        // hours is taken as a zone change all the same.
        const bool offsetKept = !p.hasNtp || !lastOffsetMs ||
                                std::llabs((p.ntpMs - p.systemMs) - *lastOffsetMs) <= kJumpMs;
        if (zone && offsetKept) {
          zoneMs += *zone;
          s.zoneChanges.push_back({row.line, row.systemMs, Since(i), *zone});
        } else {
          Jump("system time", i, apartMs);
        }
        systemBroke = true;
        system.Break();
      }
      const int64_t tickApartMs = (p.tickMs - q.tickMs) - (p.steadyMs - q.steadyMs);
      if (std::llabs(tickApartMs) > kJumpMs) {
        Jump("tick counter", i, tickApartMs);
        tick.Break();
      }
    }
    const int64_t systemMs = p.systemMs - zoneMs;  // in the first row's zone
    system.Add(Seconds(steadyMs), Seconds(systemMs - first.systemMs - steadyMs));
    tick.Add(Seconds(steadyMs), Seconds(p.tickMs - first.tickMs - steadyMs));
    if (p.hasNtp) {
      const int64_t ntpMs = p.ntpMs - zoneMs;
      if (lastNtp) {
        const int64_t apartMs = (ntpMs - lastNtp->first) - (p.steadyMs - lastNtp->second);
        if (std::llabs(apartMs) > kJumpMs) {
          Jump("time source", i, apartMs);
          timeSource.Break();
        }
      }
      lastNtp = {ntpMs, p.steadyMs};
      if (!firstNtpMs) firstNtpMs = ntpMs - steadyMs;
      timeSource.Add(Seconds(steadyMs), Seconds(ntpMs - *firstNtpMs - steadyMs));
      lastOffsetMs = p.ntpMs - p.systemMs;
      const double ms = static_cast<double>(*lastOffsetMs);
      offsetSum += ms;
      ++offsetRows;
      offset.min = std::min(offset.min, ms);
      offset.max = std::max(offset.max, ms);
    } else if (run.hasTimeSource) {
      if (i == 0 || placed[i - 1].hasNtp) {
        s.timeSourceGaps.push_back({row.line, row.systemMs, Since(i), 0});
      }
      ++s.timeSourceGaps.back().rows;
    }
    const size_t devices = tracks.size();
    for (size_t d = 0; d < devices; ++d) {
      FrameTrack& t = tracks[d];
      if (systemBroke) t.fit.Break();
      const DeviceCell& cell = run.cells[i * devices + d];
      if (t.seen && cell.frame == t.lastFrame) {  // no new frame: its time says nothing
        if (t.firstQuietLine == 0) t.firstQuietLine = row.line;
        continue;
      }
      // The frame's time on the monotonic clock: the row's, less the
      // frame's age by the system time.
      const int64_t frameMs = PlaceNear(cell.ms, p.systemMs) - zoneMs;
      const int64_t frameSteadyMs = p.steadyMs - (systemMs - frameMs);
      if (t.seen) Quiet(t, frameSteadyMs - t.lastFrameSteadyMs, cell.frame - t.lastFrame, false);
      t.seen = true;
      t.lastFrame = cell.frame;
      t.lastFrameSteadyMs = frameSteadyMs;
      t.lastFrameWrittenMs = cell.ms;
      t.firstQuietLine = 0;
      t.fit.Add(Seconds(steadyMs), Seconds(frameMs - first.systemMs - steadyMs));
    }
  }

  // A stretch of `gapMs` from a device's last frame to its next one
  // (`frames` on in number), or to the run's last row.
  void Quiet(FrameTrack& t, int64_t gapMs, int64_t frames, bool toEnd) {
    const double gap = static_cast<double>(gapMs);
    if (t.firstQuietLine == 0 || gap <= 3 * t.stepMs || gap <= 2 * rowPeriodMs) return;
    int64_t due = 0;
    if (t.stepMs > 0) {
      // Frames whose numbers were skipped are drops, not silence.
      const double steps = toEnd ? std::floor(gap / t.stepMs) : std::round(gap / t.stepMs) - 1;
      due = std::max<int64_t>(0, static_cast<int64_t>(steps) - (toEnd ? 0 : frames - 1));
    }
    t.out->silences.push_back({t.firstQuietLine, t.lastFrameWrittenMs,
                               Seconds(t.lastFrameSteadyMs - first.steadyMs), Seconds(gapMs), due,
                               toEnd});
    t.out->framesDue += due;
  }

  void Finish() {
    const int64_t endMs = placed.back().steadyMs;
    for (FrameTrack& t : tracks) {
      if (t.seen) {
        Quiet(t, endMs - t.lastFrameSteadyMs, 0, true);
        t.out->lastFrameAge = Seconds(endMs - t.lastFrameSteadyMs);
      }
      t.out->frameClockPpm = t.fit.Slope(1e6);
    }
    s.systemPpm = system.Slope(1e6);
    s.tickPpm = tick.Slope(1e6);
    if (offsetRows > 0) {
      s.timeSourcePpm = timeSource.Slope(1e6);
      offset.mean = offsetSum / static_cast<double>(offsetRows);
      s.offsetMs = offset;
    }
  }

  const TimesRun& run;
  ClockSummary s;
  std::vector<PlacedRow> placed;
  PlacedRow first;
  double rowPeriodMs = 0;
  int64_t zoneMs = 0;  // zone changes so far, summed
  StretchFit system, timeSource, tick;
  std::optional<int64_t> firstNtpMs;
  std::optional<std::pair<int64_t, int64_t>>
      lastNtp;  // its time, zone taken out, and the monotonic
  std::optional<int64_t> lastOffsetMs;
  std::vector<FrameTrack> tracks;
  double offsetSum = 0;
  size_t offsetRows = 0;
  Range offset{0, INFINITY, -INFINITY};
};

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
    // The last row ends about its steps and drops after it began. The
    // readers bound every figure, so these cannot overflow.
    s.seconds += (static_cast<double>(last.filetime0.ticks - rows.front().filetime0.ticks) +
                  (static_cast<double>(last.cnt) + last.drops) * static_cast<double>(last.mean)) /
                 1e7;
    for (size_t i = 0; i < rows.size(); ++i) {
      const StepRow& row = rows[i];
      ++s.rows;
      s.frames += row.cnt;
      s.drops += row.drops;
      stepSum += static_cast<double>(row.mean) * row.cnt;
      const int64_t longest = row.mean + row.maxStep;
      s.longestStep = std::max(s.longestStep, longest);
      if (row.drops > 0) {
        s.dropEvents.push_back({WrittenTimeText(files.statRuns[r].written[i]), r + 1, row.rowNumber,
                                row.drops, longest});
      }
      if (!s.worstRow || row.disp > s.worstRow->disp) {
        s.worstRow = row;
        s.worstRowAt = WrittenTimeText(files.statRuns[r].written[i]);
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
  static constexpr double kRates[] = {1,
                                      2,
                                      5,
                                      6,
                                      10,
                                      12,
                                      12.5,
                                      15,
                                      20,
                                      24000.0 / 1001,
                                      24,
                                      25,
                                      30000.0 / 1001,
                                      30,
                                      48,
                                      50,
                                      60000.0 / 1001,
                                      60,
                                      100,
                                      120000.0 / 1001,
                                      120,
                                      240};
  if (!(meanStep > 0)) return std::nullopt;
  const double rate = 1e7 / meanStep;
  std::optional<double> best;
  for (double r : kRates) {
    const double off = std::fabs(rate / r - 1);
    if (off <= kNominalRateTolerance && (!best || off < std::fabs(rate / *best - 1))) best = r;
  }
  return best;
}

RunSummary SummariseRun(const RunFolder& folder, const GivenRates& rates) {
  RunSummary summary;
  // Labels by key, in one pass over the headers.
  std::unordered_map<std::string, std::string> labels;
  for (const TimesRun& run : folder.timesRuns) {
    for (const std::string& label : run.deviceLabels) labels[DeviceKey(label)] = label;
  }
  std::unordered_map<std::string, double> stepsMs;  // by label
  for (const auto& [key, files] : folder.devices) {
    DeviceSummary d = SummariseDevice(key, files);
    if (const auto label = labels.find(key); label != labels.end()) d.label = label->second;
    auto given = rates.find(d.label);
    if (given == rates.end()) given = rates.find(d.key);
    if (given != rates.end()) {
      d.nominalRate = given->second;
      d.rateGiven = true;
    }
    if (d.meanStep > 0) stepsMs[d.label] = d.meanStep / 1e4;
    summary.devices.push_back(std::move(d));
  }
  std::unordered_map<std::string, DeviceSummary*> byLabel;
  for (DeviceSummary& d : summary.devices) byLabel[d.label] = &d;
  for (const TimesRun& run : folder.timesRuns) {
    summary.clocks.push_back(ClockReader(run, stepsMs).Read());
    for (const DeviceClock& c : summary.clocks.back().devices) {
      if (const auto d = byLabel.find(c.label); d != byLabel.end()) {
        d->second->missingFrames += c.framesDue;
      }
    }
  }
  return summary;
}
