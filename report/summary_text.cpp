/*
 * Writes the run report as plain text for people: problems first, then a block for each clock run,
 * then one for each device. Each block is built by appending printf-style lines to one string.
 * Times, rates and measured figures go through small helpers that settle their digits and notes.
 * Where a list was cut, its heading still counts the entries left out, and a closing line tells
 * how many are not shown.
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

// One call adds at most 1023 bytes; longer text is cut.
TIKLO_PRINTF_FORMAT(2, 3) void Append(std::string* out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, which can exceed the buffer, so it
  // is capped to what was really written. A negative result is a format error and adds nothing.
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
  // Three decimals are always printed, so the point stops the erasing: "30.000" becomes "30." and
  // then "30", never "3".
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out;
}

// After a list that was cut: how many entries it left out.
void AppendLeftOut(std::string* out, const char* indent, size_t leftOut) {
  if (leftOut > 0) Append(out, "%sand %zu more\n", indent, leftOut);
}

// At most this many drop events of a device are listed one by one.
constexpr size_t kDropEventsListed = 20;

// 100 ns units as milliseconds.
double Ms(double units) { return units / 1e4; }

// A time of day written `atSeconds` into the run, with the zone changes
// before it, if any: " (zone +60 min)".
std::string At(const ClockSummary& c, int64_t msOfDay, double atSeconds) {
  int64_t zoneMs = 0;
  for (const ZoneChange& z : c.zoneChanges) {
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

void AppendClocks(std::string* out, size_t index, const ClockSummary& c) {
  // The end time goes through At with the run's full length, so the note carries the sum of the
  // listed zone changes. Without it, an end an hour off the duration would look like an error.
  Append(out, "Clocks, run %zu (times.csv line %d): %zu rows over %.1f s from %s to %s\n", index,
         c.headerLine, c.rows, c.seconds, TimeOfDayText(c.firstSystemMs).c_str(),
         At(c, c.lastSystemMs, c.seconds).c_str());
  if (c.offsetMs) {
    Append(out, "  time source - system time: mean %+.1f ms, min %+.0f ms, max %+.0f ms\n",
           c.offsetMs->mean, c.offsetMs->min, c.offsetMs->max);
  } else if (c.hasTimeSource) {
    Append(out, "  time source: no time in any row\n");
  } else {
    Append(out, "  no time source\n");
  }
  Append(out, "  drift against the monotonic clock: system time %s", Ppm(c.systemPpm).c_str());
  if (c.hasTimeSource) Append(out, ", time source %s", Ppm(c.timeSourcePpm).c_str());
  Append(out, ", tick counter %s\n", Ppm(c.tickPpm).c_str());
  // The heading adds the entries left out to those kept, so it gives the true number even when the
  // list below is cut.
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
      // Plain time without At's note, since the line itself states the change.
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
  for (const DeviceClock& d : c.devices) {
    Append(out, "  frame clock of %s against the monotonic clock: %s\n", d.label.c_str(),
           Ppm(d.frameClockPpm).c_str());
    if (d.lastFrameAge) {
      Append(out, "    last frame %.1f s before the run's last row\n", *d.lastFrameAge);
    } else {
      Append(out, "    no frame\n");
    }
    // Ends the device's lines early, so anything to be printed for each device must come before
    // this.
    if (d.silences.empty()) continue;
    Append(out, "    silences (no frame while the run went on): %zu, %lld frames due\n",
           d.silences.size() + d.silencesLeftOut, static_cast<long long>(d.framesDue));
    for (const Silence& q : d.silences) {
      Append(out, "      from %s (line %d, %.1f s): %.1f s, %lld frames due%s\n",
             At(c, q.fromMs, q.atSeconds).c_str(), q.line, q.atSeconds, q.seconds,
             static_cast<long long>(q.framesDue), q.toEnd ? ", to the end of the run" : "");
    }
    AppendLeftOut(out, "      ", d.silencesLeftOut);
  }
}

void AppendDevice(std::string* out, const DeviceSummary& d) {
  Append(out,
         "Device %s (%s): %zu run%s, %.1f s, %zu rows, %lld frames, %lld drops (%.3f %%), "
         "%lld missing in silences\n",
         d.label.c_str(), d.statFile.empty() ? "no Stat file" : d.statFile.c_str(), d.runs,
         d.runs == 1 ? "" : "s", d.seconds, d.rows, static_cast<long long>(d.frames),
         static_cast<long long>(d.drops), 100.0 * DropRate(d),
         static_cast<long long>(d.missingFrames));
  // Also guards the division by the mean step below, which has no meaning without frames.
  if (d.frames > 0) {
    Append(out, "  mean step %.3f ms", Ms(d.meanStep));
    if (d.nominalRate) {
      // A second is 1e7 units of 100 ns: 25 fps gives 400'000 units or 40.000 ms, and a mean step
      // of 400'100 then shows as +0.010 ms.
      const double nominal = 1e7 / *d.nominalRate;
      Append(out, ", nominal %.3f ms (%s fps%s): %+.3f ms\n", Ms(nominal),
             RateText(*d.nominalRate).c_str(), d.rateGiven ? ", given" : "",
             Ms(d.meanStep - nominal));
    } else {
      Append(out, " (%.3f fps), no common frame rate within 0.05 %%\n", 1e7 / d.meanStep);
    }
  }
  if (d.worstRow) {
    Append(out, "  worst dispersion %.3f ms in row %d of run %zu (%s)\n",
           Ms(static_cast<double>(d.worstRow->disp)), d.worstRow->rowNumber, d.worstRun,
           d.worstRowAt.c_str());
    Append(out,
           "  10 %% quantiles over the run: lower %+.3f to %+.3f ms, upper %+.3f to %+.3f ms\n",
           Ms(static_cast<double>(d.lowestMin10q)), Ms(static_cast<double>(d.highestMin10q)),
           Ms(static_cast<double>(d.lowestMax10q)), Ms(static_cast<double>(d.highestMax10q)));
  }
  if (d.rows > 0) Append(out, "  longest step %.3f ms\n", Ms(static_cast<double>(d.longestStep)));
  if (!d.dropEvents.empty()) {
    // Two cuts meet here: the summary keeps a limited number of events, and the text shows fewer
    // still. With 1500 events, 1000 are kept, 20 are listed and the last line says 1480 more. This
    // holds while kDropEventsListed is no larger than kListedAtMost.
    const size_t events = d.dropEvents.size() + d.dropEventsLeftOut;
    Append(out, "  drop events (rows with drops): %zu\n", events);
    for (size_t i = 0; i < d.dropEvents.size() && i < kDropEventsListed; ++i) {
      const DropEvent& e = d.dropEvents[i];
      Append(out, "    %s (run %zu, row %d): %d frame%s lost, longest step %.3f ms\n", e.at.c_str(),
             e.run, e.row, e.frames, e.frames == 1 ? "" : "s",
             Ms(static_cast<double>(e.longestStep)));
    }
    if (events > kDropEventsListed) AppendLeftOut(out, "    ", events - kDropEventsListed);
  }
  if (d.stepOver.empty()) Append(out, "  no step-over file\n");
  for (const StepOverCount& s : d.stepOver) {
    Append(out, "  step-over windows at %d ms: %zu (%s)\n", s.thresholdMs, s.windows,
           s.fileName.c_str());
  }
}

}  // namespace

// The share of lost frames among those counted and lost together, from 0 to 1; 0 when there are
// neither, which avoids 0 / 0. Frames missing in silences are not part of it.
double DropRate(const DeviceSummary& d) {
  return d.frames + d.drops > 0
             ? static_cast<double>(d.drops) / static_cast<double>(d.frames + d.drops)
             : 0.0;
}

std::string MeasuredText(const Measured& m, const char* unit) {
  // The uncertainty to two significant digits, the value to the same place.
  int decimals = 3;
  // Zero has no logarithm to take digits from, so an exact fit keeps the 3 decimals.
  if (m.uncertainty > 0 && std::isfinite(m.uncertainty)) {
    // 0.034 has a floored logarithm of -2, giving 3 decimals; 2.5 gives 1. For 250 the result is
    // -1, which the clamp lifts to 0, so large figures show all their whole digits.
    decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(m.uncertainty))), 0, 6);
  }
  char text[96];
  std::snprintf(text, sizeof text, "%+.*f ± %.*f %s", decimals, m.value, decimals, m.uncertainty,
                unit);
  // Copied before the buffer is used again for the note on short data.
  std::string out = text;
  if (m.Short()) {
    std::snprintf(text, sizeof text, " (from %.1f s of data only)", m.seconds);
    out += text;
  }
  return out;
}

std::string TimeOfDayText(int64_t msOfDay) {
  // % keeps the sign of its left side, so a day is added and the remainder taken again: -1 becomes
  // 86'399'999, the last millisecond of the day before. Times past midnight wrap the same way, and
  // the date is lost.
  const int64_t ms = ((msOfDay % kMsPerDay) + kMsPerDay) % kMsPerDay;
  char text[16];
  std::snprintf(text, sizeof text, kTimeTextFormat, static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return text;
}

// Runs are numbered from 1 in the order of the summary, matching the numbers in the JSON report.
std::string SummaryText(const RunFolder& folder, const RunSummary& summary) {
  std::string out;
  Append(&out, "Tiklo run report: %s\n", folder.dir.c_str());
  if (!folder.problems.empty()) {
    Append(&out, "Problems (%zu):\n", folder.problems.size());
    for (const std::string& p : folder.problems) Append(&out, "  %s\n", p.c_str());
  }
  for (size_t i = 0; i < summary.clocks.size(); ++i) {
    AppendClocks(&out, i + 1, summary.clocks[i]);
  }
  for (const DeviceSummary& d : summary.devices) AppendDevice(&out, d);
  return out;
}
