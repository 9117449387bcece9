#include "report/summary_text.h"

#include <cstdarg>
#include <cstdio>

#include "drift/clock_drift.h"
#include "platform/local_time.h"
#include "platform/printf_format.h"

namespace {

TIKLO_PRINTF_FORMAT(2, 3) void Append(std::string* out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out->append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

std::string Ppm(const std::optional<double>& ppm) {
  if (!ppm) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f ppm", *ppm);
  return text;
}

// 100 ns units as milliseconds.
double Ms(double units) { return units / 1e4; }

void AppendClocks(std::string* out, size_t index, const ClockSummary& c) {
  Append(out, "Clocks, run %zu (times.csv line %d): %zu rows over %.1f s from %s\n", index,
         c.headerLine, c.rows, c.seconds, TimeOfDayText(c.firstSystemMs).c_str());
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
  Append(out, "  jumps (more than %lld ms apart from the monotonic clock between rows): %zu\n",
         static_cast<long long>(kClockJumpNs / 1'000'000), c.jumps.size());
  for (const ClockJump& j : c.jumps) {
    Append(out, "    %s (line %d, %.1f s): %s %+.0f ms\n", TimeOfDayText(j.systemMs).c_str(),
           j.line, j.atSeconds, j.clock.c_str(), j.sizeMs);
  }
  if (c.hasTimeSource && !c.timeSourceGaps.empty()) {
    Append(out, "  time source gaps (rows without its time): %zu\n", c.timeSourceGaps.size());
    for (const TimeSourceGap& g : c.timeSourceGaps) {
      Append(out, "    %s (line %d, %.1f s): %zu row%s\n", TimeOfDayText(g.systemMs).c_str(),
             g.line, g.atSeconds, g.rows, g.rows == 1 ? "" : "s");
    }
  }
  for (const FrameClockDrift& f : c.frameClocks) {
    Append(out, "  frame clock of %s against the monotonic clock: %s\n", f.label.c_str(),
           Ppm(f.ppm).c_str());
  }
}

void AppendDevice(std::string* out, const DeviceSummary& d) {
  Append(out, "Device %s (%s): %zu run%s, %.1f s, %zu rows, %lld frames, %lld drops (%.3f %%)\n",
         d.label.c_str(), d.statFile.empty() ? "no Stat file" : d.statFile.c_str(), d.runs,
         d.runs == 1 ? "" : "s", d.seconds, d.rows, static_cast<long long>(d.frames),
         static_cast<long long>(d.drops),
         d.frames + d.drops > 0
             ? 100.0 * static_cast<double>(d.drops) / static_cast<double>(d.frames + d.drops)
             : 0.0);
  if (d.frames > 0) {
    Append(out, "  mean step %.3f ms", Ms(d.meanStep));
    if (d.nominalRate) {
      const double nominal = 1e7 / *d.nominalRate;
      Append(out, ", nominal %.3f ms (%g fps): %+.3f ms\n", Ms(nominal), *d.nominalRate,
             Ms(d.meanStep - nominal));
    } else {
      Append(out, ", no common frame rate within 1 %%\n");
    }
  }
  if (d.worstRow) {
    Append(out, "  worst dispersion %.3f ms in row %d of run %zu (%s)\n",
           Ms(static_cast<double>(d.worstRow->disp)), d.worstRow->rowNumber, d.worstRun,
           LocalDateTimeText(d.worstRow->filetime0).c_str());
    Append(out,
           "  10 %% quantiles over the run: lower %+.3f to %+.3f ms, upper %+.3f to %+.3f ms\n",
           Ms(static_cast<double>(d.lowestMin10q)), Ms(static_cast<double>(d.highestMin10q)),
           Ms(static_cast<double>(d.lowestMax10q)), Ms(static_cast<double>(d.highestMax10q)));
  }
  if (d.stepOver.empty()) Append(out, "  no step-over file\n");
  for (const StepOverCount& s : d.stepOver) {
    Append(out, "  step-over windows at %d ms: %zu (%s)\n", s.thresholdMs, s.windows,
           s.fileName.c_str());
  }
}

}  // namespace

std::string TimeOfDayText(int64_t msOfDay) {
  const int64_t ms = ((msOfDay % kMsPerDay) + kMsPerDay) % kMsPerDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return text;
}

std::string LocalDateTimeText(FileTime time) {
  LocalTime t;
  if (!FileTimeToLocal(time, &t)) return "?";
  char text[48];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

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
