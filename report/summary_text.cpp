/*
 * Turns an already computed run summary into indented plain text, and holds the formatters for
 * counts, shares, times of day and measured values. SummaryText goes through the folder's
 * problems, the runs' clocks and the devices in that order, and each section writer adds its lines
 * to the one string it is handed, through Append. Nothing is read from disk here: the figures
 * arrive finished in RunSummary, and only units, rounding, signs and small sums are worked out.
 * Lists may arrive already cut, so their headings add the left-out count to the list's size.
 */
#include "report/summary_text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "drift/clock_drift.h"
#include "logger/time_text.h"
#include "platform/printf_format.h"

namespace {

// vsnprintf returns the length the whole text would have had, which can be more than the buffer
// holds, so the count is capped at 1023, the bytes written before the closing zero. A longer piece
// is cut there, and a negative return, an error, adds nothing.
TIKLO_PRINTF_FORMAT(2, 3) void Append(std::string* out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out->append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

std::string Ppm(const std::optional<Measured>& ppm) {
  return ppm ? MeasuredText(*ppm, "ppm") : "n/a";
}

// A rate to 3 decimals, without the zeros that end them: "25", "29.97".
std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rate);
  std::string out = text;
  // The search from the end stops at the point, so only decimals go: "29.970" becomes "29.97", and
  // "100.000" becomes "100." and then "100".
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out;
}

// After a list that was cut: how many entries it left out.
void AppendLeftOut(std::string* out, const char* indent, size_t leftOut) {
  // Zero adds nothing, so callers need no test of their own after a list.
  if (leftOut > 0) Append(out, "%sand %zu more\n", indent, leftOut);
}

// At most this many drop events of a device are listed one by one.
constexpr size_t kDropEventsListed = 20;

// 100 ns units as milliseconds.
double Ms(double units) { return units / 1e4; }

// A figure to `decimals` places: an exact zero as "0", one that only
// rounds to zero without a sign, never "-0.000"; `sign`: "+" before the
// positive ones.
std::string Fixed(double value, int decimals, bool sign = false) {
  // Catches -0.0 as well, since it compares equal to 0.
  if (value == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
  std::string out = text;
  // Only signs, zeros and a point are left when a value rounded to zero: -0.0004 to 3 places
  // prints as "-0.000" and leaves as "0.000".
  if (out.find_first_not_of("+-0.") == std::string::npos) {
    out.erase(0, out.find_first_not_of("+-"));
  }
  return out;
}

// 15000000 as "15,000,000".
std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits still to come, that one included, divide by 3:
    // for 15000000 at i = 2 and i = 5. The test on i keeps a comma off the front of a number such
    // as 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A time of day written `atSeconds` into the run, with the zone changes
// before it, if any: " (zone +60 min)".
std::string At(const ClockSummary& c, int64_t msOfDay, double atSeconds) {
  int64_t zoneMs = 0;
  for (const ZoneChange& z : c.zoneChanges) {
    // The comparison includes equality because the row that shows a change is already written in
    // the new zone. With +60 min at 100 s and -60 min at 200 s, a time at 150 s gets the note and
    // one at 250 s gets none, the sum being 0 again.
    if (z.atSeconds <= atSeconds) zoneMs += z.sizeMs;
  }
  std::string text = TimeOfDayText(msOfDay);
  if (zoneMs != 0) {
    char note[48];
    std::snprintf(note, sizeof note, " (zone %+lld min)", static_cast<long long>(zoneMs / 60'000));
    text += note;
  }
  return text;
}

// Writes one run's clock section. `index` is the run's number from 1; `hasJournal` speaks of the
// folder, c.hasJournal of this run. Empty lists are passed over with their headings, except the
// jumps, whose count is shown even at 0.
void AppendClocks(std::string* out, size_t index, const ClockSummary& c, bool hasJournal) {
  // The strings made in these arguments live until the end of the statement, so their c_str()
  // pointers hold while Append formats them; a pointer kept for a later statement would dangle.
  // The first time needs no zone note, as changes count from the first row.
  Append(out, "Clocks, run %zu (times.csv line %d): %s over %s s from %s to %s\n", index,
         c.headerLine, CountText(static_cast<int64_t>(c.rows), "row").c_str(),
         Fixed(c.seconds, 1).c_str(), TimeOfDayText(c.firstSystemMs).c_str(),
         At(c, c.lastSystemMs, c.seconds).c_str());
  // Without any journal nothing is said here, because SummaryText has already told it once for the
  // whole folder.
  if (c.hasJournal) {
    Append(out, "  the logger's zone (from the journal): %s, UTC%+d min\n",
           c.zone.name.empty() ? "not named" : c.zone.name.c_str(), c.zone.utcOffsetMin);
  } else if (hasJournal) {
    Append(out, "  the journal has no start for this run\n");
  }
  // The offset is set only when some row held a time from the source, so a source that gave none
  // falls to the second branch. Least and greatest are differences of whole milliseconds and need
  // no decimals.
  if (c.offsetMs) {
    Append(out, "  time source - system time: mean %s ms, min %s ms, max %s ms\n",
           Fixed(c.offsetMs->mean, 1, true).c_str(), Fixed(c.offsetMs->min, 0, true).c_str(),
           Fixed(c.offsetMs->max, 0, true).c_str());
  } else if (c.hasTimeSource) {
    Append(out, "  time source: no time in any row\n");
  } else {
    Append(out, "  no time source\n");
  }
  // One line of output from up to three calls; the tick counter's call brings the newline and has
  // to stay last.
  Append(out, "  drift against the monotonic clock: system time %s", Ppm(c.systemPpm).c_str());
  if (c.hasTimeSource) Append(out, ", time source %s", Ppm(c.timeSourcePpm).c_str());
  Append(out, ", tick counter %s\n", Ppm(c.tickPpm).c_str());
  Append(out, "  jumps (more than %lld ms apart from the monotonic clock between rows): %zu\n",
         static_cast<long long>(kClockJumpNs / 1'000'000), c.jumps.size() + c.jumpsLeftOut);
  for (const ClockJump& j : c.jumps) {
    Append(out, "    %s (line %d, %.1f s): %s %+.0f ms\n", At(c, j.systemMs, j.atSeconds).c_str(),
           j.line, j.atSeconds, j.clock.c_str(), j.sizeMs);
  }
  AppendLeftOut(out, "    ", c.jumpsLeftOut);
  if (!c.zoneChanges.empty()) {
    Append(
        out,
        "  local time zone changes (not clock jumps; times after one are in the new zone): %zu\n",
        c.zoneChanges.size() + c.zoneChangesLeftOut);
    for (const ZoneChange& z : c.zoneChanges) {
      // The time goes out without At's zone note, as the line itself gives the change.
      Append(out, "    %s (line %d, %.1f s): %+lld min\n", TimeOfDayText(z.systemMs).c_str(),
             z.line, z.atSeconds, static_cast<long long>(z.sizeMs / 60'000));
    }
    AppendLeftOut(out, "    ", c.zoneChangesLeftOut);
  }
  if (c.hasTimeSource && !c.timeSourceGaps.empty()) {
    Append(out, "  time source gaps (rows without its time): %zu\n",
           c.timeSourceGaps.size() + c.timeSourceGapsLeftOut);
    for (const TimeSourceGap& g : c.timeSourceGaps) {
      Append(out, "    %s (line %d, %.1f s): %zu row%s\n", At(c, g.systemMs, g.atSeconds).c_str(),
             g.line, g.atSeconds, g.rows, g.rows == 1 ? "" : "s");
    }
    AppendLeftOut(out, "    ", c.timeSourceGapsLeftOut);
  }
  if (!c.stalls.empty()) {
    Append(out, "  Tiklo's stalls (it did not run; frames due in them are not the devices'): %zu\n",
           c.stalls.size() + c.stallsLeftOut);
    for (const TikloStall& t : c.stalls) {
      // Where the stall was found decides which file its line number belongs to. One found from
      // the rows is as long as the extra delay: rows 1 s apart and then 6 s apart give 5 s. append
      // returns a reference to the temporary string, which lasts until the call is done.
      Append(out, "    %s (%s, %s s): %s s%s\n", At(c, t.atMs, t.atSeconds).c_str(),
             (t.fromJournal ? std::string(kJournalFileName) : std::string("times.csv"))
                 .append(" line ")
                 .append(std::to_string(t.line))
                 .c_str(),
             Fixed(t.atSeconds, 1).c_str(), Fixed(t.seconds, 3).c_str(),
             t.fromJournal ? "" : " (rows that much later than the ones before)");
      for (const StallDevice& d : t.devices) {
        Append(out, "      %s: %s due, %lld delivered by the server\n", d.device.c_str(),
               CountText(d.framesDue, "frame").c_str(), static_cast<long long>(d.delivered));
      }
    }
    AppendLeftOut(out, "    ", c.stallsLeftOut);
  }
  if (!c.events.empty()) {
    Append(out, "  events (from the journal): %zu\n", c.events.size() + c.eventsLeftOut);
    for (const JournalNote& e : c.events) {
      // Device and detail are optional: an empty one also loses the space or colon that would come
      // before it.
      Append(out, "    %s (%s line %d, %s s): %s%s%s%s%s\n", TimeOfDayText(e.atMs).c_str(),
             kJournalFileName, e.line, Fixed(e.atSeconds, 1).c_str(), e.event.c_str(),
             e.device.empty() ? "" : " ", e.device.c_str(), e.detail.empty() ? "" : ": ",
             e.detail.c_str());
    }
    AppendLeftOut(out, "    ", c.eventsLeftOut);
  }
  for (const DeviceClock& d : c.devices) {
    Append(out, "  frame clock of %s against the monotonic clock: %s\n", d.label.c_str(),
           Ppm(d.frameClockPpm).c_str());
    // Not set for a device that showed no frame in this run.
    if (d.lastFrameAge) {
      Append(out, "    last frame %s s before the run's last row\n",
             Fixed(*d.lastFrameAge, 1).c_str());
    } else {
      Append(out, "    no frame\n");
    }
    // Silences are the last thing told of a device; a line added below this one would be missing
    // for devices without any.
    if (d.silences.empty()) continue;
    // framesDue is the device's total and includes silences left out of the list, so it can be
    // more than the lines below add up to.
    Append(out, "    silences (no frame while the run went on): %zu, %s due\n",
           d.silences.size() + d.silencesLeftOut, CountText(d.framesDue, "frame").c_str());
    for (const Silence& q : d.silences) {
      // Time and seconds belong to the last frame before the silence, while the line is the first
      // row without a new frame, so they do not describe the same moment.
      Append(out, "      from %s (line %d, %s s): %s s, %s due%s\n",
             At(c, q.fromMs, q.atSeconds).c_str(), q.line, Fixed(q.atSeconds, 1).c_str(),
             Fixed(q.seconds, 1).c_str(), CountText(q.framesDue, "frame").c_str(),
             q.toEnd ? ", to the end of the run" : "");
    }
    AppendLeftOut(out, "      ", d.silencesLeftOut);
  }
}

std::string OptionalMeasured(const std::optional<Measured>& m, const char* unit) {
  return m ? MeasuredText(*m, unit) : "n/a (under 3 blocks of 10 rows)";
}

void AppendLatency(std::string* out, const LatencySummary& l) {
  Append(out, "  capture to arrival (%s): %s with a capture time in %s, %s without\n",
         l.file.c_str(), CountText(l.captured, "frame").c_str(),
         CountText(static_cast<int64_t>(l.rows - l.rowsWithout), "row").c_str(),
         CountText(static_cast<int64_t>(l.rowsWithout), "row").c_str());
  // Without a captured frame there is no delay to show, and the figures are left unprinted rather
  // than given as 0.
  if (l.captured > 0) {
    Append(out,
           "    delay: least %.3f ms, median of the rows' medians %.3f ms, of their 90 %% "
           "%.3f ms, greatest %.3f ms\n",
           l.minMs, l.medianMs, l.p90Ms, l.maxMs);
  }
  // The noun's plural is formed below by hand, since CountText can only add an "s".
  const size_t stretches = l.stretches.size() + l.stretchesLeftOut;
  Append(out,
         "    sender clock: offset %s against %s (last stretch), drift %s over %zu stretch%s\n",
         OptionalMeasured(l.offsetMs, "ms").c_str(),
         l.offsetAgainst.empty() ? "n/a" : l.offsetAgainst.c_str(),
         OptionalMeasured(l.driftPpm, "ppm").c_str(), stretches, stretches == 1 ? "" : "es");
  for (const SenderStretch& s : l.stretches) {
    Append(out, "      %s to %s, %s against %s: offset %s, drift %s\n", s.from.c_str(),
           s.to.c_str(), CountText(static_cast<int64_t>(s.rows), "row").c_str(), s.against.c_str(),
           OptionalMeasured(s.offsetMs, "ms").c_str(), OptionalMeasured(s.driftPpm, "ppm").c_str());
  }
  AppendLeftOut(out, "      ", l.stretchesLeftOut);
}

// Writes one device over all its runs. Its steps and dispersions are in 100 ns units and pass
// through Ms on their way out. The share in the first line counts host losses too, unlike
// DeviceDropRate.
void AppendDevice(std::string* out, const DeviceSummary& d, bool hasJournal) {
  Append(out, "Device %s (%s): %s, %s s, %s, %s, %s (%s), %lld missing in silences\n",
         d.label.c_str(), d.statFile.empty() ? "no Stat file" : d.statFile.c_str(),
         CountText(static_cast<int64_t>(d.runs), "run").c_str(), Fixed(d.seconds, 1).c_str(),
         CountText(static_cast<int64_t>(d.rows), "row").c_str(),
         CountText(d.frames, "frame").c_str(), CountText(d.drops, "drop").c_str(),
         ShareText(d.drops, d.frames + d.drops).c_str(), static_cast<long long>(d.missingFrames));
  // With a journal the causes are shown even when all are 0, which is then a finding; without one
  // the line appears only when there are drops.
  if (d.drops > 0 || hasJournal) {
    if (hasJournal) {
      Append(out, "  lost by cause: network %lld, host %lld, sender %lld, unknown %lld\n",
             static_cast<long long>(d.lost[LossCause::kNetwork]),
             static_cast<long long>(d.lost[LossCause::kHost]),
             static_cast<long long>(d.lost[LossCause::kSender]),
             static_cast<long long>(d.lost[LossCause::kUnknown]));
    } else {
      Append(out, "  lost by cause: all %lld unknown (no journal)\n",
             static_cast<long long>(d.lost[LossCause::kUnknown]));
    }
  }
  if (d.impossibleRows > 0) {
    Append(out, "  %s whose stamp time cannot be, left out of its times and steps\n",
           CountText(d.impossibleRows, "row").c_str());
  }
  if (d.frames > 0 && d.meanStep > 0) {
    Append(out, "  mean step %.3f ms", Ms(d.meanStep));
    if (d.nominalRate) {
      // A second has 1e7 units of 100 ns, so 25 fps gives 400000 units, or 40.000 ms. A mean step
      // of 400120 units is then 120 over and prints as "+0.012 ms".
      const double nominal = 1e7 / *d.nominalRate;
      Append(out, ", nominal %.3f ms (%s fps%s): %s ms\n", Ms(nominal),
             RateText(*d.nominalRate).c_str(),
             d.rateGiven         ? ", given"
             : d.rateFromJournal ? ", from the journal"
                                 : "",
             Fixed(Ms(d.meanStep - nominal), 3, true).c_str());
    } else {
      // The median step stands in for the nominal one and is also turned into a rate: 333333 units
      // print as 33.333 ms and 30.000 fps.
      Append(out, ", median %.3f ms (%.3f fps), no common frame rate within 0.05 %%\n",
             Ms(d.medianStep), 1e7 / d.medianStep);
    }
  }
  if (d.worstRow) {
    Append(out, "  worst dispersion %s ms in row %d of run %zu (%s)\n",
           Fixed(Ms(static_cast<double>(d.worstRow->disp)), 3).c_str(), d.worstRow->rowNumber,
           d.worstRun, d.worstRowAt.c_str());
    // Whole 100 ns units to signed milliseconds: -12340 gives "-1.234", 0 gives "0".
    auto q = [](int64_t v) { return Fixed(Ms(static_cast<double>(v)), 3, true); };
    Append(out, "  10 %% quantiles over the run: lower %s to %s ms, upper %s to %s ms\n",
           q(d.lowestMin10q).c_str(), q(d.highestMin10q).c_str(), q(d.lowestMax10q).c_str(),
           q(d.highestMax10q).c_str());
  }
  if (d.rows > 0) {
    Append(out, "  longest step %.3f ms", Ms(static_cast<double>(d.longestStep)));
    if (d.longestStepLost > 0) {
      // A gap over lost frames is one step, divided by the frames it spans.
      Append(out,
             " (in a row that lost %s: a gap over lost frames counts as one step, its time "
             "divided by the frame periods it spans)",
             CountText(d.longestStepLost, "frame").c_str());
    }
    Append(out, "\n");
  }
  if (!d.dropEvents.empty()) {
    const size_t events = d.dropEvents.size() + d.dropEventsLeftOut;
    Append(out, "  drop events (rows with drops): %zu\n", events);
    for (size_t i = 0; i < d.dropEvents.size() && i < kDropEventsListed; ++i) {
      const DropEvent& e = d.dropEvents[i];
      Append(out, "    %s (run %zu, row %d): %s lost, longest step %.3f ms\n", e.at.c_str(), e.run,
             e.row, CountText(e.frames, "frame").c_str(), Ms(static_cast<double>(e.longestStep)));
    }
    // The rest is taken from the total, so events kept but not printed and events not kept both
    // count: with 35 kept, 20 lines are followed by "and 15 more".
    if (events > kDropEventsListed) AppendLeftOut(out, "    ", events - kDropEventsListed);
  }
  // Said outright, because a file that holds no windows still gets its own line below, with a 0.
  if (d.stepOver.empty()) Append(out, "  no step-over file\n");
  for (const StepOverCount& s : d.stepOver) {
    Append(out, "  step-over windows at %d ms: %zu (%s)\n", s.thresholdMs, s.windows,
           s.fileName.c_str());
  }
  if (d.latency) AppendLatency(out, *d.latency);
}

}  // namespace

std::string CountText(int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string ShareText(int64_t part, int64_t whole) {
  if (part <= 0 || whole <= 0) return "0 %";
  const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  // Below this three decimals would round to "0.000 %". 80 in 15,000,000 is 0.00053 % and still
  // prints as "0.001 %"; 19 is 0.00013 % and is given as counts.
  if (percent < 0.0005) return Grouped(part) + " in " + Grouped(whole);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %%", percent);
  return text;
}

int64_t DeviceDrops(const DeviceSummary& d) {
  // Held at 0 should the host's losses exceed the counted drops.
  return std::max<int64_t>(0, d.drops - d.lost[LossCause::kHost]);
}

double DeviceDropRate(const DeviceSummary& d) {
  // Host losses leave the numerator but stay in the denominator: 990 frames and 10 drops, 4 of
  // them the host's, give 6 / 1000, where DropRate gives 10 / 1000.
  return d.frames + d.drops > 0
             ? static_cast<double>(DeviceDrops(d)) / static_cast<double>(d.frames + d.drops)
             : 0.0;
}

double DropRate(const DeviceSummary& d) {
  return d.frames + d.drops > 0
             ? static_cast<double>(d.drops) / static_cast<double>(d.frames + d.drops)
             : 0.0;
}

std::string MeasuredText(const Measured& m, const char* unit) {
  // The uncertainty to two significant digits, the value to the same place.
  int decimals = 3;
  if (m.uncertainty > 0 && std::isfinite(m.uncertainty)) {
    // floor(log10) is the place of the first digit: 4.1 gives 0 and so 1 decimal, 0.037 gives -2
    // and so 3. From 10 up the clamp leaves whole numbers. The test before it keeps zero, infinity
    // and nan away from log10 and the cast.
    decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(m.uncertainty))), 0, 6);
  }
  std::string out =
      Fixed(m.value, decimals, true) + " ± " + Fixed(m.uncertainty, decimals) + " " + unit;
  if (m.Short()) {
    char text[96];
    std::snprintf(text, sizeof text, " (from %.1f s of data only)", m.seconds);
    out += text;
  }
  return out;
}

std::string TimeOfDayText(int64_t msOfDay) {
  // % keeps the sign of its left side in C++, so a day is added and % taken again: -1000 becomes
  // 23:59:59.000, and a time past midnight starts again from 0.
  const int64_t ms = ((msOfDay % kMsPerDay) + kMsPerDay) % kMsPerDay;
  char text[16];
  std::snprintf(text, sizeof text, kTimeTextFormat, static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return text;
}

std::string SummaryText(const RunFolder& folder, const RunSummary& summary) {
  std::string out;
  Append(&out, "Tiklo run report: %s\n", folder.dir.c_str());
  if (!folder.problems.empty()) {
    Append(&out, "Problems (%zu):\n", folder.problems.size());
    for (const std::string& p : folder.problems) Append(&out, "  %s\n", p.c_str());
  }
  // Told before any figure, since the lines after it read differently without a journal: causes
  // are unknown and stalls come from row gaps alone.
  if (!summary.hasJournal) {
    Append(&out, "No journal (%s): not known here are\n", kJournalFileName);
    for (const char* what : kKnownOnlyFromJournal) Append(&out, "  %s\n", what);
  }
  for (size_t i = 0; i < summary.clocks.size(); ++i) {
    AppendClocks(&out, i + 1, summary.clocks[i], summary.hasJournal);
  }
  for (const DeviceSummary& d : summary.devices) AppendDevice(&out, d, summary.hasJournal);
  return out;
}
