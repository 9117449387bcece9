/*
 * Turns a run folder's summary into one indented JSON text. SummaryJson writes the folder's own
 * members, then one object per "times.csv" run through Run and one per device through Device,
 * which share the small helpers for figures, measurements, silences and cut lists. Members come
 * out in the order the statements add them, so moving a statement changes the output. Figures that
 * could not be had are written as null rather than left out, while the "_left_out" counts and the
 * latency members appear only when there is something to tell.
 */
#include "report/summary_json.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "report/summary_text.h"

namespace {

// Members in the order they are added, so the same summary gives the same bytes.
using Json = nlohmann::ordered_json;

// A figure to `decimals` places; a whole number as an integer (an exact
// zero is 0, never -0); null for what is not a number.
Json Num(double value, int decimals) {
  if (!std::isfinite(value)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  // With 3 decimals, 2.0004 becomes 2 and is written as an integer, 2.0006 becomes 2.001, and
  // -0.0004 rounds to -0, which the next test turns into a plain 0.
  const double rounded = std::round(value * scale) / scale;
  if (rounded == 0) return 0;
  // Below 9e15 a double holds whole numbers exactly and the cast to int64_t cannot overflow;
  // larger values stay doubles.
  if (std::fabs(rounded) < 9e15 && rounded == std::trunc(rounded)) {
    return static_cast<int64_t>(rounded);
  }
  return rounded;
}

Json Count(size_t n) { return static_cast<int64_t>(n); }

Json Measure(const std::optional<Measured>& m) {
  // Null tells "not enough data to fit" apart from a measured value of 0.
  if (!m) return nullptr;
  Json j;
  j["value"] = Num(m->value, 4);
  j["uncertainty"] = Num(m->uncertainty, 4);
  j["seconds"] = Num(m->seconds, 3);
  return j;
}

// Written both under a run's device and in the device's own list over all runs. The second mixes
// runs, so the entry carries its run number, which callers pass counted from 1.
Json SilenceObject(const Silence& s, size_t run) {
  Json j;
  j["run"] = Count(run);
  j["from"] = TimeOfDayText(s.fromMs);
  j["line"] = s.line;
  j["at_seconds"] = Num(s.atSeconds, 3);
  j["seconds"] = Num(s.seconds, 3);
  j["frames_due"] = s.framesDue;
  j["to_end"] = s.toEnd;
  return j;
}

// After a list that was cut: "KEY_left_out", the entries it left out.
void LeftOut(Json& j, const char* key, size_t leftOut) {
  // Without this member the list is complete, so a reader need not compare lengths.
  if (leftOut > 0) j[std::string(key) + "_left_out"] = Count(leftOut);
}

Json Lost(const FrameLoss& lost) {
  Json j;
  // Causes that lost nothing are written too, with their 0, so the set of members does not depend
  // on the run. The cast needs the causes numbered from 0 without gaps.
  for (int c = 0; c < kLossCauses; ++c) {
    const auto cause = static_cast<LossCause>(c);
    j[std::string(LossCauseName(cause))] = lost[cause];
  }
  return j;
}

// Adds its members straight to the device's object `j` instead of returning one, so a device
// without a Latency file has none of them, not even as null.
void Latency(Json& j, const LatencySummary& l) {
  j["latency_file"] = l.file;
  j["latency_rows"] = Count(l.rows);
  j["captured_frames"] = l.captured;
  // With no captured frame there is no smallest, median or largest latency, and zeros would read
  // as measured ones.
  if (l.captured > 0) {
    j["latency_ms"] = {{"min", Num(l.minMs, 4)},
                       {"median", Num(l.medianMs, 4)},
                       {"p90", Num(l.p90Ms, 4)},
                       {"max", Num(l.maxMs, 4)}};
  } else {
    j["latency_ms"] = nullptr;
  }
  Json clock;
  clock["offset_ms"] = Measure(l.offsetMs);
  // Both arms must be Json: a bare nullptr and a string have no common type for the conditional.
  clock["against"] = l.offsetAgainst.empty() ? Json(nullptr) : Json(l.offsetAgainst);
  clock["drift_ppm"] = Measure(l.driftPpm);
  // Set before the loop so that an empty list is written as [] and not as null; the other lists
  // here do the same.
  clock["stretches"] = Json::array();
  for (const SenderStretch& s : l.stretches) {
    clock["stretches"].push_back({{"from", s.from},
                                  {"to", s.to},
                                  {"rows", Count(s.rows)},
                                  {"against", s.against},
                                  {"offset_ms", Measure(s.offsetMs)},
                                  {"drift_ppm", Measure(s.driftPpm)}});
  }
  LeftOut(clock, "stretches", l.stretchesLeftOut);
  j["sender_clock"] = std::move(clock);
}

// `index` counts the "times.csv" runs from 1. It is the same number the silences carry, so an
// entry in a device's list can be traced back to its run.
Json Run(size_t index, const ClockSummary& c) {
  Json j;
  j["run"] = Count(index);
  j["header_line"] = c.headerLine;
  j["rows"] = Count(c.rows);
  j["seconds"] = Num(c.seconds, 3);
  j["from"] = TimeOfDayText(c.firstSystemMs);
  j["to"] = TimeOfDayText(c.lastSystemMs);
  j["time_source"] = c.hasTimeSource;
  if (c.offsetMs) {
    j["offset_ms"] = {{"mean", Num(c.offsetMs->mean, 3)},
                      {"min", Num(c.offsetMs->min, 3)},
                      {"max", Num(c.offsetMs->max, 3)}};
  } else {
    j["offset_ms"] = nullptr;
  }
  // Three clocks are measured apart, and each is null on its own when its fit had too little data.
  j["drift_ppm"] = {{"system_time", Measure(c.systemPpm)},
                    {"time_source", Measure(c.timeSourcePpm)},
                    {"tick_counter", Measure(c.tickPpm)}};
  j["jumps"] = Json::array();
  for (const ClockJump& x : c.jumps) {
    j["jumps"].push_back({{"clock", x.clock},
                          {"at", TimeOfDayText(x.systemMs)},
                          {"line", x.line},
                          {"at_seconds", Num(x.atSeconds, 3)},
                          {"size_ms", Num(x.sizeMs, 3)}});
  }
  LeftOut(j, "jumps", c.jumpsLeftOut);
  j["zone_changes"] = Json::array();
  for (const ZoneChange& z : c.zoneChanges) {
    j["zone_changes"].push_back({{"at", TimeOfDayText(z.systemMs)},
                                 {"line", z.line},
                                 {"at_seconds", Num(z.atSeconds, 3)},
                                 {"size_ms", z.sizeMs}});
  }
  LeftOut(j, "zone_changes", c.zoneChangesLeftOut);
  j["time_source_gaps"] = Json::array();
  for (const TimeSourceGap& g : c.timeSourceGaps) {
    j["time_source_gaps"].push_back({{"at", TimeOfDayText(g.systemMs)},
                                     {"line", g.line},
                                     {"at_seconds", Num(g.atSeconds, 3)},
                                     {"rows", Count(g.rows)}});
  }
  LeftOut(j, "time_source_gaps", c.timeSourceGapsLeftOut);
  j["journal"] = c.hasJournal;
  // A list of pairs that each start with a string becomes an object, so this gives {"name": ...,
  // "utc_offset_min": ...}. The zone is read from the journal, hence null without one.
  j["zone"] = c.hasJournal ? Json{{"name", c.zone.name}, {"utc_offset_min", c.zone.utcOffsetMin}}
                           : Json(nullptr);
  j["tiklo_stalls"] = Json::array();
  for (const TikloStall& s : c.stalls) {
    Json stall = {{"at", TimeOfDayText(s.atMs)},
                  {"seconds", Num(s.seconds, 3)},
                  {"at_seconds", Num(s.atSeconds, 3)},
                  {"from", s.fromJournal ? "journal" : "rows"},
                  {"line", s.line}};
    stall["devices"] = Json::array();
    for (const StallDevice& d : s.devices) {
      stall["devices"].push_back(
          {{"name", d.device}, {"frames_due", d.framesDue}, {"delivered", d.delivered}});
    }
    // Moved in only once its devices are complete, since `stall` is empty afterwards.
    j["tiklo_stalls"].push_back(std::move(stall));
  }
  LeftOut(j, "tiklo_stalls", c.stallsLeftOut);
  j["events"] = Json::array();
  for (const JournalNote& e : c.events) {
    j["events"].push_back({{"at", TimeOfDayText(e.atMs)},
                           {"event", e.event},
                           {"device", e.device},
                           {"detail", e.detail},
                           {"line", e.line},
                           {"at_seconds", Num(e.atSeconds, 3)}});
  }
  LeftOut(j, "events", c.eventsLeftOut);
  j["devices"] = Json::array();
  for (const DeviceClock& d : c.devices) {
    Json device;
    device["name"] = d.label;
    device["frame_clock_ppm"] = Measure(d.frameClockPpm);
    // The age is optional: null means none was found, whereas 0 would be a figure.
    device["last_frame_age"] = d.lastFrameAge ? Num(*d.lastFrameAge, 3) : Json(nullptr);
    device["frames_due"] = d.framesDue;
    device["silences"] = Json::array();
    for (const Silence& s : d.silences) device["silences"].push_back(SilenceObject(s, index));
    LeftOut(device, "silences", d.silencesLeftOut);
    j["devices"].push_back(std::move(device));
  }
  return j;
}

// Names where the nominal rate came from, in order of precedence: the user's word before the
// journal's, and the median step when neither flag is set. Null goes with a device that has no
// nominal rate.
const char* RateFrom(const DeviceSummary& d) {
  if (!d.nominalRate) return nullptr;
  if (d.rateGiven) return "given";
  if (d.rateFromJournal) return "journal";
  return "median step";
}

Json Device(const DeviceSummary& d, const RunSummary& summary) {
  Json j;
  j["name"] = d.label;
  j["key"] = d.key;
  j["stat_file"] = d.statFile;
  j["runs"] = Count(d.runs);
  j["rows"] = Count(d.rows);
  j["seconds"] = Num(d.seconds, 3);
  j["frames"] = d.frames;
  j["drops"] = d.drops;
  // Six places keep rare losses visible: 3 drops in 100000 frames is about 0.00003, which four
  // places would round to 0.
  j["drop_rate"] = Num(DropRate(d), 6);
  j["device_drops"] = DeviceDrops(d);
  j["device_drop_rate"] = Num(DeviceDropRate(d), 6);
  j["lost"] = Lost(d.lost);
  j["missing_frames"] = d.missingFrames;
  // Rows with impossible stamp times still count their frames but not their steps. A file of
  // nothing but such rows has frames above 0 and a mean step left at 0, so both are tested. The
  // median is set together with the mean and needs no test of its own.
  const bool steps = d.frames > 0 && d.meanStep > 0;
  j["mean_step_ms"] = steps ? Num(d.meanStep / 1e4, 4) : Json(nullptr);
  j["median_step_ms"] = steps ? Num(d.medianStep / 1e4, 4) : Json(nullptr);
  j["nominal_rate"] = d.nominalRate ? Num(*d.nominalRate, 3) : Json(nullptr);
  j["rate_given"] = d.rateGiven;
  const char* from = RateFrom(d);
  // The null pointer is caught here because a Json string cannot be built from it.
  j["rate_from"] = from != nullptr ? Json(from) : Json(nullptr);
  // Steps are kept in 100 ns units, so 400000 is written as 40 ms.
  j["longest_step_ms"] = Num(static_cast<double>(d.longestStep) / 1e4, 4);
  j["longest_step_lost"] = d.longestStepLost;
  j["impossible_rows"] = d.impossibleRows;
  // Unset when the file had no row with a usable stamp time.
  if (d.worstRow) {
    j["worst_row"] = {{"at", d.worstRowAt},
                      {"run", Count(d.worstRun)},
                      {"row", d.worstRow->rowNumber},
                      {"dispersion_ms", Num(static_cast<double>(d.worstRow->disp) / 1e4, 4)}};
  } else {
    j["worst_row"] = nullptr;
  }
  j["drop_events"] = Json::array();
  for (const DropEvent& e : d.dropEvents) {
    j["drop_events"].push_back({{"at", e.at},
                                {"run", Count(e.run)},
                                {"row", e.row},
                                {"frames", e.frames},
                                {"step_ms", Num(static_cast<double>(e.longestStep) / 1e4, 4)}});
  }
  LeftOut(j, "drop_events", d.dropEventsLeftOut);
  // What times.csv shows of it, over its runs.
  j["silences"] = Json::array();
  std::optional<Measured> frameClock;
  size_t silencesLeftOut = 0;
  for (size_t r = 0; r < summary.clocks.size(); ++r) {
    for (const DeviceClock& c : summary.clocks[r].devices) {
      // The label is the only link between a Stat file's device and its entry in "times.csv". A
      // device whose label matches no entry gets an empty list and a null frame clock.
      if (c.label != d.label) continue;
      for (const Silence& s : c.silences) j["silences"].push_back(SilenceObject(s, r + 1));
      // Each run cuts its own list, so the entries left out are summed over the runs.
      silencesLeftOut += c.silencesLeftOut;
      if (c.frameClockPpm) {
        // Pooled run by run: the first fit is taken as it is and later ones are weighed in by
        // their uncertainty, so a long steady run counts for more than a short noisy one. Runs
        // without a fit are passed over.
        frameClock = frameClock ? Pool(*frameClock, *c.frameClockPpm) : *c.frameClockPpm;
      }
    }
  }
  LeftOut(j, "silences", silencesLeftOut);
  j["frame_clock_ppm"] = Measure(frameClock);
  j["step_over"] = Json::array();
  for (const StepOverCount& s : d.stepOver) {
    j["step_over"].push_back(
        {{"file", s.fileName}, {"threshold_ms", s.thresholdMs}, {"windows", Count(s.windows)}});
  }
  // Only a device with a Latency file has these.
  if (d.latency) Latency(j, *d.latency);
  return j;
}

}  // namespace

std::string SummaryJson(const RunFolder& folder, const RunSummary& summary) {
  Json j;
  j["dir"] = folder.dir;
  j["problems"] = folder.problems;
  j["journal"] = summary.hasJournal;
  // Present even with a journal, then as an empty list, so a reader can go through it without a
  // test.
  j["cannot_know"] = Json::array();
  if (!summary.hasJournal) {
    for (const char* what : kKnownOnlyFromJournal) j["cannot_know"].push_back(what);
  }
  j["runs"] = Json::array();
  for (size_t i = 0; i < summary.clocks.size(); ++i) {
    j["runs"].push_back(Run(i + 1, summary.clocks[i]));
  }
  j["devices"] = Json::array();
  for (const DeviceSummary& d : summary.devices) j["devices"].push_back(Device(d, summary));
  // Names are the files' bytes: what is not UTF-8 becomes U+FFFD.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
