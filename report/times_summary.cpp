#include "report/times_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

#include "drift/clock_drift.h"
#include "report/kept_list.h"

namespace {

constexpr int64_t kJumpMs = kClockJumpNs / 1'000'000;
constexpr int64_t kQuarterHourMs = 900'000;
// Rows this much later than the gap before them: Tiklo stood still.
constexpr int64_t kStallFromRowsMs = 1000;
// A device's first frame this much before the run's first row: a stamp
// from before the run (or none), not the start of a silence.
constexpr int64_t kBeforeTheRunMs = 60'000;
// Frame times that cannot be named one by one in a run.
constexpr int kImpossibleNamed = 20;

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

double RowPeriodMs(const RunShape& shape) {
  return shape.rows > 1 ? static_cast<double>(shape.lastSteadyMs - shape.firstSteadyMs) /
                              static_cast<double>(shape.rows - 1)
                        : 0;
}

// The shape a reader saw: rows and the monotonic clock of the first and last.
class ShapeCount {
 public:
  void Add(int64_t steadyMs) {
    if (shape.rows++ == 0) shape.firstSteadyMs = steadyMs;
    shape.lastSteadyMs = steadyMs;
  }
  const RunShape& Shape() const { return shape; }

 private:
  RunShape shape;
};

// A device without a Stat file: its mean step from its frame numbers and
// times in one run, over the rows a frame came in one row after another
// (a stall would bend it).
class StepEstimate {
 public:
  StepEstimate(const TimesHeader& header, const RunShape& shape)
      : placer(header.hasTimeSource),
        rowPeriodMs(RowPeriodMs(shape)),
        devices(header.deviceLabels.size()) {}

  void Row(const TimesRow& row, const DeviceCell* cells) {
    const PlacedRow p = placer.Place(row);
    for (size_t d = 0; d < devices.size(); ++d) {
      Device& e = devices[d];
      const DeviceCell& cell = cells[d];
      if (cell.frame == 0 && !e.last) continue;  // no frame yet: its time says nothing
      // On the monotonic clock, by the frame's age at its row.
      const int64_t ms = p.steadyMs - (p.systemMs - PlaceNear(cell.ms, p.systemMs));
      if (e.last && cell.frame > e.last->first && ms > e.last->second &&
          static_cast<double>(ms - e.last->second) <= 2 * rowPeriodMs) {
        e.spanMs += ms - e.last->second;
        e.frames += cell.frame - e.last->first;
      }
      if (!e.last || cell.frame != e.last->first) e.last = {cell.frame, ms};
    }
  }
  // Device d's mean step, ms; 0 without one.
  double StepMs(size_t d) const {
    const Device& e = devices[d];
    return e.frames > 0 ? static_cast<double>(e.spanMs) / static_cast<double>(e.frames) : 0;
  }

 private:
  struct Device {
    int64_t spanMs = 0, frames = 0;
    std::optional<std::pair<int64_t, int64_t>> last;  // frame number and time
  };
  RowPlacer placer;
  double rowPeriodMs;
  std::vector<Device> devices;
};

// One run of "times.csv", row by row: its figures, and its chart's points.
class ClockReader {
 public:
  // `stepsMs`: each device's frame period (ms), by position; 0 when not
  // known. `journal`: the run's journal, or none.
  ClockReader(const TimesHeader& header, const RunShape& shape, const std::vector<double>& stepsMs,
              const JournalRun* journal, const std::string& fileName,
              std::vector<std::string>* problems, std::vector<ClockPoint>* points)
      : header(header),
        journal(journal),
        noFrameMs(journal != nullptr ? ParseTimeText(journal->zone.noFrameText) : -1),
        fileName(fileName),
        problems(problems),
        placer(header.hasTimeSource),
        rowPeriodMs(RowPeriodMs(shape)),
        perPoint(RowsPerPoint(shape.rows)),
        points(points) {
    s.headerLine = header.headerLine;
    s.hasTimeSource = header.hasTimeSource;
    s.devices.resize(header.deviceLabels.size());
    tracks.resize(header.deviceLabels.size());
    for (size_t d = 0; d < tracks.size(); ++d) {
      s.devices[d].label = header.deviceLabels[d];
      tracks[d].out = &s.devices[d];
      tracks[d].stepMs = stepsMs[d];
    }
    if (journal != nullptr) {
      s.hasJournal = true;
      s.zone = journal->zone;
      s.stalls = journal->stalls;
      s.stallsLeftOut = journal->stallsLeftOut;
      s.events = journal->notes;
      s.eventsLeftOut = journal->notesLeftOut;
    }
  }
  ClockReader(const ClockReader&) = delete;
  ClockReader& operator=(const ClockReader&) = delete;

  void Row(const TimesRow& row, const DeviceCell* cells) {
    const PlacedRow p = placer.Place(row);
    if (count.Shape().rows == 0) {
      first = p;
      s.firstSystemMs = row.systemMs;
    } else {
      RowGap(p, row);
    }
    Place(p, row, cells);
    Draw(p);
    count.Add(row.steadyMs);
    s.lastSystemMs = row.systemMs;
    last = p;
  }

  ClockSummary Finish() && {
    s.rows = count.Shape().rows;
    if (s.rows == 0) return std::move(s);
    s.seconds = Seconds(last.steadyMs - first.steadyMs);
    if (impossible > kImpossibleNamed) {
      problems->push_back(fileName + ": " + std::to_string(impossible - kImpossibleNamed) +
                          " more frame times that cannot be");
    }
    const int64_t endMs = last.steadyMs;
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
    return std::move(s);
  }

  const RunShape& Shape() const { return count.Shape(); }

 private:
  void Jump(const char* clock, const TimesRow& row, const PlacedRow& p, int64_t apartMs) {
    List(&s.jumps, &s.jumpsLeftOut,
         ClockJump{clock, row.line, row.systemMs, Since(p), static_cast<double>(apartMs)});
  }

  double Since(const PlacedRow& p) const { return Seconds(p.steadyMs - first.steadyMs); }

  // Rows far further apart than those before: Tiklo did not run (told
  // only by the files when the run has no journal).
  void RowGap(const PlacedRow& p, const TimesRow& row) {
    const int64_t gapMs = p.steadyMs - last.steadyMs;
    if (journal == nullptr && lastGapMs > 0 && gapMs > 2 * lastGapMs &&
        gapMs - lastGapMs >= kStallFromRowsMs) {
      TikloStall stall;
      stall.atSeconds = Seconds(last.steadyMs + lastGapMs - first.steadyMs);
      stall.atMs = static_cast<int32_t>((s.lastSystemMs + lastGapMs) % kMsPerDay);
      stall.seconds = Seconds(gapMs - lastGapMs);
      stall.line = row.line;
      stall.fromJournal = false;
      List(&s.stalls, &s.stallsLeftOut, std::move(stall));
      return;  // the next gap is measured against the one before the stall
    }
    lastGapMs = gapMs;
  }

  // Seconds within [fromMs, toMs] of the monotonic clock in which Tiklo
  // stalled or, stuck in a server call, did not poll device `label`.
  double NotPolled(const std::string& label, int64_t fromMs, int64_t toMs) const {
    const double from = Seconds(fromMs - first.steadyMs), to = Seconds(toMs - first.steadyMs);
    auto overlap = [&](double at, double seconds) {
      return std::max(0.0, std::min(at + seconds, to) - std::max(at, from));
    };
    double seconds = 0;
    for (const TikloStall& stall : s.stalls) seconds += overlap(stall.atSeconds, stall.seconds);
    if (journal != nullptr) {
      for (const UnpolledSpell& spell : journal->unpolled) {
        if (std::find(spell.labels.begin(), spell.labels.end(), label) != spell.labels.end()) {
          seconds += overlap(spell.atSeconds, spell.seconds);
        }
      }
    }
    return std::min(seconds, to - from);
  }

  void Impossible(int line, const std::string& what) {
    if (++impossible <= kImpossibleNamed) {
      problems->push_back(fileName + ":" + std::to_string(line) + ": " + what);
    }
  }

  void Place(const PlacedRow& p, const TimesRow& row, const DeviceCell* cells) {
    const int64_t steadyMs = p.steadyMs - first.steadyMs;
    const bool firstRow = count.Shape().rows == 0;
    bool systemBroke = false;
    if (!firstRow) {
      const PlacedRow& q = last;
      const int64_t apartMs = (p.systemMs - q.systemMs) - (p.steadyMs - q.steadyMs);
      // The journal names the logger's zone changes; without it, the files
      // tell them.
      std::optional<int64_t> journalZone;
      if (journal != nullptr) {
        if (const auto z = journal->zoneChanges.find(row.line); z != journal->zoneChanges.end()) {
          journalZone = z->second;
        }
      }
      if (journalZone) {
        zoneMs += *journalZone;
        List(&s.zoneChanges, &s.zoneChangesLeftOut,
             ZoneChange{row.line, row.systemMs, Since(p), *journalZone});
        systemBroke = true;
        system.Break();
      } else if (std::llabs(apartMs) > kJumpMs) {
        const std::optional<int64_t> zone =
            journal == nullptr ? QuarterHours(apartMs) : std::nullopt;
        // With a time source, a zone change leaves its difference to the
        // system time as it was; without one, a whole number of quarter
        // hours is taken as a zone change all the same.
        const bool offsetKept = !p.hasNtp || !lastOffsetMs ||
                                std::llabs((p.ntpMs - p.systemMs) - *lastOffsetMs) <= kJumpMs;
        if (zone && offsetKept) {
          zoneMs += *zone;
          List(&s.zoneChanges, &s.zoneChangesLeftOut,
               ZoneChange{row.line, row.systemMs, Since(p), *zone});
        } else {
          Jump("system time", row, p, apartMs);
        }
        systemBroke = true;
        system.Break();
      }
      const int64_t tickApartMs = (p.tickMs - q.tickMs) - (p.steadyMs - q.steadyMs);
      if (std::llabs(tickApartMs) > kJumpMs) {
        Jump("tick counter", row, p, tickApartMs);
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
          Jump("time source", row, p, apartMs);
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
    } else if (header.hasTimeSource) {
      if (firstRow || last.hasNtp) {
        gapListed = List(&s.timeSourceGaps, &s.timeSourceGapsLeftOut,
                         TimeSourceGap{row.line, row.systemMs, Since(p), 0});
      }
      if (gapListed) ++s.timeSourceGaps.back().rows;
    }
    const size_t devices = tracks.size();
    for (size_t d = 0; d < devices; ++d) {
      FrameTrack& t = tracks[d];
      if (systemBroke) t.fit.Break();
      const DeviceCell& cell = cells[d];
      if (t.seen && cell.frame == t.lastFrame) {  // no new frame: its time says nothing
        if (t.firstQuietLine == 0) t.firstQuietLine = row.line;
        continue;
      }
      // The frame's time on the monotonic clock: the row's, less the
      // frame's age by the system time; never after the row that shows it
      // (a device whose stamps run fast has no negative age).
      const int64_t frameMs = PlaceNear(cell.ms, p.systemMs) - zoneMs;
      const int64_t frameSteadyMs = std::min(p.steadyMs, p.steadyMs - (systemMs - frameMs));
      // Before its first frame a device's cell holds frame 0 and what the
      // logger's zone makes of FILETIME 0 (the journal's no-frame text):
      // no time at all, as is a frame from before the run.
      if (!t.seen && (cell.frame == 0 || cell.ms == noFrameMs ||
                      frameSteadyMs < first.steadyMs - kBeforeTheRunMs)) {
        continue;
      }
      if (t.seen && frameSteadyMs < t.lastFrameSteadyMs - kJumpMs) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s: frame %lld stamped %.3f s before frame %lld; left out of its figures",
                      t.out->label.c_str(), static_cast<long long>(cell.frame),
                      Seconds(t.lastFrameSteadyMs - frameSteadyMs),
                      static_cast<long long>(t.lastFrame));
        Impossible(row.line, text);
        t.lastFrame = cell.frame;
        t.firstQuietLine = 0;
        continue;
      }
      if (t.seen) Quiet(t, frameSteadyMs - t.lastFrameSteadyMs, cell.frame - t.lastFrame, false);
      t.seen = true;
      t.lastFrame = cell.frame;
      t.lastFrameSteadyMs = frameSteadyMs;
      t.lastFrameWrittenMs = cell.ms;
      t.firstQuietLine = 0;
      t.fit.Add(Seconds(steadyMs), Seconds(frameMs - first.systemMs - steadyMs));
    }
  }

  // The row on the chart: the time source against the system time, and
  // each clock against the monotonic one since the first row.
  void Draw(const PlacedRow& p) {
    const int64_t steady = p.steadyMs - first.steadyMs;
    if (count.Shape().rows % perPoint == 0) points->push_back({steady, {}, {}, {}, {}});
    ClockPoint& point = points->back();
    if (p.hasNtp) {
      const double o = static_cast<double>(p.ntpMs - p.systemMs);
      const double n = static_cast<double>(p.ntpMs - zoneMs - steady - *firstNtpMs);
      point.offset.Add(o, o, o);
      point.timeSource.Add(n, n, n);
    }
    const double system = static_cast<double>(p.systemMs - zoneMs - first.systemMs - steady);
    const double tickValue = static_cast<double>(p.tickMs - first.tickMs - steady);
    point.system.Add(system, system, system);
    point.tick.Add(tickValue, tickValue, tickValue);
  }

  // A stretch of `gapMs` from a device's last frame to its next one
  // (`frames` on in number), or to the run's last row.
  void Quiet(FrameTrack& t, int64_t gapMs, int64_t frames, bool toEnd) {
    const double gap = static_cast<double>(gapMs);
    if (t.firstQuietLine == 0 || gap <= 3 * t.stepMs || gap <= 2 * rowPeriodMs) return;
    int64_t due = 0;
    if (t.stepMs > 0) {
      // Frames whose numbers were skipped are drops, not silence; frames
      // due while Tiklo stood still or did not poll it are not the device's.
      const double steps = toEnd ? std::floor(gap / t.stepMs) : std::round(gap / t.stepMs) - 1;
      const double stalled =
          std::round(NotPolled(t.out->label, t.lastFrameSteadyMs, t.lastFrameSteadyMs + gapMs) *
                     1e3 / t.stepMs);
      due = std::max<int64_t>(0, static_cast<int64_t>(steps - stalled) - (toEnd ? 0 : frames - 1));
    }
    List(&t.out->silences, &t.out->silencesLeftOut,
         Silence{t.firstQuietLine, t.lastFrameWrittenMs,
                 Seconds(t.lastFrameSteadyMs - first.steadyMs), Seconds(gapMs), due, toEnd});
    t.out->framesDue += due;
    t.out->longestSilenceSeconds = std::max(t.out->longestSilenceSeconds, Seconds(gapMs));
  }

  const TimesHeader& header;
  const JournalRun* journal;
  int32_t noFrameMs;  // a device's time cell before its first frame; -1: not known
  const std::string& fileName;
  std::vector<std::string>* problems;
  int impossible = 0;     // frame times that cannot be, so far
  int64_t lastGapMs = 0;  // between the last two rows, a stall left out
  RowPlacer placer;
  double rowPeriodMs;
  size_t perPoint;
  std::vector<ClockPoint>* points;
  ClockSummary s;
  ShapeCount count;
  PlacedRow first;
  PlacedRow last;
  int64_t zoneMs = 0;  // zone changes so far, summed
  StretchFit system, timeSource, tick;
  std::optional<int64_t> firstNtpMs;
  std::optional<std::pair<int64_t, int64_t>>
      lastNtp;  // its time, zone taken out, and the monotonic
  std::optional<int64_t> lastOffsetMs;
  bool gapListed = false;  // the open time source gap is in the list
  std::vector<FrameTrack> tracks;
  double offsetSum = 0;
  size_t offsetRows = 0;
  Range offset{0, INFINITY, -INFINITY};
};

// Every run of "times.csv" through its reader.
class TimesReader : public TimesSink {
 public:
  // `stepsMs`: each run's devices' frame periods (0: not known); `journals`:
  // each run's journal (none past its end, or null).
  TimesReader(const std::vector<RunShape>& shapes, const std::vector<std::vector<double>>& stepsMs,
              const std::vector<const JournalRun*>& journals, const std::string& fileName,
              std::vector<std::string>* problems, RunCharts* charts)
      : shapes(shapes),
        stepsMs(stepsMs),
        journals(journals),
        fileName(fileName),
        problems(problems),
        charts(charts) {}

  void Header(const TimesHeader& h) override {
    Close();
    const size_t run = clocks.size();
    headers.push_back(h);
    charts->clocks.emplace_back();
    reader = std::make_unique<ClockReader>(
        headers.back(), run < shapes.size() ? shapes[run] : RunShape{},
        run < stepsMs.size() ? stepsMs[run] : std::vector<double>(h.deviceLabels.size(), 0.0),
        run < journals.size() ? journals[run] : nullptr, fileName, problems,
        &charts->clocks.back());
  }
  void Row(const TimesRow& row, const DeviceCell* cells) override { reader->Row(row, cells); }

  // The summaries, and each run's shape as read.
  std::vector<ClockSummary> Finish(std::vector<RunShape>* read) && {
    Close();
    *read = std::move(readShapes);
    return std::move(clocks);
  }

 private:
  void Close() {
    if (!reader) return;
    readShapes.push_back(reader->Shape());
    clocks.push_back(std::move(*reader).Finish());
    reader.reset();
  }

  const std::vector<RunShape>& shapes;
  const std::vector<std::vector<double>>& stepsMs;
  const std::vector<const JournalRun*>& journals;
  const std::string& fileName;
  std::vector<std::string>* problems;
  RunCharts* charts;
  std::deque<TimesHeader> headers;  // each reader's, not moved
  std::unique_ptr<ClockReader> reader;
  std::vector<ClockSummary> clocks;
  std::vector<RunShape> readShapes;
};

// The mean steps of devices without one from a Stat file, per run.
class StepEstimates : public TimesSink {
 public:
  explicit StepEstimates(const std::vector<RunShape>& shapes) : shapes(shapes) {}
  void Header(const TimesHeader& h) override {
    const size_t run = runs.size();
    runs.emplace_back(h, run < shapes.size() ? shapes[run] : RunShape{});
    read.emplace_back();
  }
  void Row(const TimesRow& row, const DeviceCell* cells) override {
    runs.back().Row(row, cells);
    read.back().Add(row.steadyMs);
  }
  // Device d of run r: its mean step, ms; 0 without one.
  double StepMs(size_t r, size_t d) const { return runs[r].StepMs(d); }
  std::vector<RunShape> Shapes() const {
    std::vector<RunShape> out;
    for (const ShapeCount& c : read) out.push_back(c.Shape());
    return out;
  }

 private:
  const std::vector<RunShape>& shapes;
  std::vector<StepEstimate> runs;
  std::vector<ShapeCount> read;
};

}  // namespace

int64_t PlaceNear(int32_t msOfDay, int64_t nearMs) {
  const int64_t days =
      static_cast<int64_t>(std::floor(static_cast<double>(nearMs - msOfDay) / kMsPerDay + 0.5));
  return msOfDay + days * kMsPerDay;
}

PlacedRow RowPlacer::Place(const TimesRow& row) {
  PlacedRow p;
  p.steadyMs = row.steadyMs;
  p.tickMs = row.tickMs;
  p.systemMs = first ? row.systemMs
                     : PlaceNear(row.systemMs, last.systemMs + (row.steadyMs - last.steadyMs));
  if (hasTimeSource && row.ntpMs >= 0) {
    p.ntpMs = PlaceNear(row.ntpMs, p.systemMs);
    p.hasNtp = true;
  }
  first = false;
  last = p;
  return p;
}

std::vector<PlacedRow> PlaceRows(const TimesRun& run) {
  RowPlacer placer(run.hasTimeSource);
  std::vector<PlacedRow> placed;
  for (const TimesRow& row : run.rows) placed.push_back(placer.Place(row));
  return placed;
}

std::vector<ClockSummary> SummariseTimes(const RunFiles& files, const std::string& name,
                                         std::vector<RunShape> shapes,
                                         const std::vector<TimesHeader>& known,
                                         const std::vector<std::vector<double>>& stepsMs,
                                         const std::vector<const JournalRun*>& journals,
                                         std::vector<std::vector<ClockPoint>>* charts,
                                         std::vector<std::string>* problems) {
  bool unknown = false;
  for (const std::vector<double>& run : stepsMs) {
    for (const double step : run) unknown = unknown || step <= 0;
  }
  // What the pass for mean steps finds wrong: the full pass tells it.
  std::vector<std::string> scratch;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::vector<double>> runSteps = stepsMs;
    if (unknown) {
      StepEstimates estimates(shapes);
      ReadPass(files, name, &scratch, [&](LineSource& lines) {
        ReadTimesLines(lines, name, &scratch, &estimates, known);
      });
      scratch.clear();
      if (estimates.Shapes() != shapes && pass == 0) {
        shapes = estimates.Shapes();
        continue;
      }
      for (size_t r = 0; r < runSteps.size(); ++r) {
        for (size_t d = 0; d < runSteps[r].size(); ++d) {
          if (runSteps[r][d] <= 0) runSteps[r][d] = estimates.StepMs(r, d);
        }
      }
    }
    RunCharts runCharts;
    std::vector<std::string> told;
    TimesReader reader(shapes, runSteps, journals, name, &told, &runCharts);
    ReadPass(files, name, &told,
             [&](LineSource& lines) { ReadTimesLines(lines, name, &told, &reader, known); });
    std::vector<RunShape> read;
    std::vector<ClockSummary> clocks = std::move(reader).Finish(&read);
    if (read != shapes && pass == 0) {
      shapes = read;
      continue;
    }
    problems->insert(problems->end(), told.begin(), told.end());
    *charts = std::move(runCharts.clocks);
    return clocks;
  }
  return {};
}
