/*
 * Parses conditions such as "latency_p90>50ms" into gates and lists where a run's summary meets
 * them. Both halves rest on one table of figures: ParseGate looks the name up there, converts the
 * limit to the figure's unit and stores the row's index, and CheckGate goes back to that row to
 * compute the values and compare them. The condition describes the failure, so a gate fails where
 * its comparison is true.
 */
#include "report/gates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "report/summary_text.h"

namespace {

// The unit a figure is computed, compared and printed in. UnitFactor decides which suffixes a
// limit may carry for it; kRatio is a fraction, so 1 % is 0.01.
enum class Unit { kRatio, kCount, kSeconds, kMs, kPpm };

// One row of the table. perDevice tells which function is set: `device` when true, `clock` when
// false. The other is null and must not be called.
struct Figure {
  const char* name;
  Unit unit;
  bool perDevice;
  // None where the device has no such figure (no Latency file): it holds no gate.
  std::function<std::optional<double>(const DeviceSummary&, const RunSummary&)> device;
  std::function<double(const ClockSummary&)> clock;
};

// A figure of the device's Latency file, where it has one with captured frames.
std::function<std::optional<double>(const DeviceSummary&, const RunSummary&)> LatencyFigure(
    double LatencySummary::*figure) {
  // Capturing the member pointer lets one function serve the minimum, median, p90 and maximum.
  return [figure](const DeviceSummary& d, const RunSummary&) -> std::optional<double> {
    if (!d.latency || d.latency->captured == 0) return std::nullopt;
    return (*d.latency).*figure;
  };
}

// The sender clock's figure, as its size; none where it is not known.
std::function<std::optional<double>(const DeviceSummary&, const RunSummary&)> SenderClockFigure(
    std::optional<Measured> LatencySummary::*figure) {
  return [figure](const DeviceSummary& d, const RunSummary&) -> std::optional<double> {
    if (!d.latency || !((*d.latency).*figure)) return std::nullopt;
    // The sign is dropped, so an offset of -12 ms meets "sender_offset>10ms" just as +12 ms does.
    return std::fabs(((*d.latency).*figure)->value);
  };
}

// Searches every clock for entries with the device's label, since it may appear under several, and
// takes the longest silence. A device that no clock lists gets 0 rather than no value, so its gate
// is still compared.
std::optional<double> LongestSilence(const DeviceSummary& d, const RunSummary& summary) {
  double longest = 0;
  for (const ClockSummary& c : summary.clocks) {
    for (const DeviceClock& dc : c.devices) {
      if (dc.label != d.label) continue;
      longest = std::max(longest, dc.longestSilenceSeconds);
    }
  }
  return longest;
}

// Compares sizes without their sign: -40 and 25 ppm give 40. Devices without a frame clock are
// passed over, and 0 is the answer when none has one.
double LargestFrameClock(const ClockSummary& c) {
  double largest = 0;
  for (const DeviceClock& d : c.devices) {
    if (d.frameClockPpm) largest = std::max(largest, std::fabs(d.frameClockPpm->value));
  }
  return largest;
}

// Built once, at the first call, and constant after that, because a Gate holds an index into it. A
// new row also needs its name in ParseGate's error text, which lists the figures by hand.
const std::vector<Figure>& Figures() {
  static const std::vector<Figure> figures = {
      {"drop_rate", Unit::kRatio, true,
       [](const DeviceSummary& d, const RunSummary&) -> std::optional<double> {
         return DeviceDropRate(d);
       },
       nullptr},
      {"drops", Unit::kCount, true,
       [](const DeviceSummary& d, const RunSummary&) -> std::optional<double> {
         return static_cast<double>(DeviceDrops(d));
       },
       nullptr},
      {"missing_frames", Unit::kCount, true,
       [](const DeviceSummary& d, const RunSummary&) -> std::optional<double> {
         return static_cast<double>(d.missingFrames);
       },
       nullptr},
      {"silence", Unit::kSeconds, true, LongestSilence, nullptr},
      {"latency_min", Unit::kMs, true, LatencyFigure(&LatencySummary::minMs), nullptr},
      {"latency_median", Unit::kMs, true, LatencyFigure(&LatencySummary::medianMs), nullptr},
      {"latency_p90", Unit::kMs, true, LatencyFigure(&LatencySummary::p90Ms), nullptr},
      {"latency_max", Unit::kMs, true, LatencyFigure(&LatencySummary::maxMs), nullptr},
      {"sender_offset", Unit::kMs, true, SenderClockFigure(&LatencySummary::offsetMs), nullptr},
      {"sender_drift", Unit::kPpm, true, SenderClockFigure(&LatencySummary::driftPpm), nullptr},
      {"offset", Unit::kMs, false, nullptr,
       [](const ClockSummary& c) {
         // The end of the range farther from zero: min -3 and max 2 give 3. A clock without
         // offsets counts as 0.
         return c.offsetMs ? std::max(std::fabs(c.offsetMs->min), std::fabs(c.offsetMs->max)) : 0.0;
       }},
      {"jumps", Unit::kCount, false, nullptr,
       [](const ClockSummary& c) { return static_cast<double>(c.jumps.size() + c.jumpsLeftOut); }},
      {"frame_clock", Unit::kPpm, false, nullptr, LargestFrameClock},
  };
  return figures;
}

// The factor that takes a value in `suffix` to the figure's unit; 0 for a
// suffix the unit does not take.
double UnitFactor(Unit unit, std::string_view suffix) {
  // A bare number is in the figure's own unit, so "drop_rate>0.05" means the same as
  // "drop_rate>5%".
  if (suffix.empty()) return 1;
  switch (unit) {
    case Unit::kRatio:
      return suffix == "%" ? 0.01 : 0;
    case Unit::kSeconds:
      return suffix == "s" ? 1 : suffix == "ms" ? 1e-3 : 0;
    case Unit::kMs:
      return suffix == "ms" ? 1 : suffix == "s" ? 1e3 : suffix == "us" ? 1e-3 : 0;
    case Unit::kPpm:
      return suffix == "ppm" ? 1 : 0;
    // Counts take no suffix at all.
    case Unit::kCount:
      return 0;
  }
  return 0;
}

std::string ValueText(Unit unit, double value) {
  char text[48];
  switch (unit) {
    case Unit::kRatio:
      // The stored fraction becomes a percentage: 0.0123 prints as "1.230 %".
      std::snprintf(text, sizeof text, "%.3f %%", value * 100);
      break;
    case Unit::kCount:
      std::snprintf(text, sizeof text, "%.0f", value);
      break;
    case Unit::kSeconds:
      std::snprintf(text, sizeof text, "%.1f s", value);
      break;
    case Unit::kMs:
      std::snprintf(text, sizeof text, "%.3f ms", value);
      break;
    case Unit::kPpm:
      std::snprintf(text, sizeof text, "%.1f ppm", value);
      break;
  }
  return text;
}

}  // namespace

bool ParseGate(const std::string& text, Gate* gate, std::string* error) {
  // The first < or > ends the name, which must then match exactly; a blank before the sign makes
  // the figure unknown.
  const size_t op = text.find_first_of("<>");
  if (op == std::string::npos) {
    *error = "no comparison (> >= < <=)";
    return false;
  }
  const std::string_view name = std::string_view(text).substr(0, op);
  const auto figure = std::find_if(Figures().begin(), Figures().end(),
                                   [&](const Figure& f) { return name == f.name; });
  if (figure == Figures().end()) {
    *error = "unknown figure \"" + std::string(name) +
             "\" (drop_rate, drops, missing_frames, silence, latency_min, latency_median, "
             "latency_p90, latency_max, sender_offset, sender_drift, offset, jumps, frame_clock)";
    return false;
  }
  Gate g;
  g.text = text;
  g.figure = static_cast<int>(figure - Figures().begin());
  g.greater = text[op] == '>';
  size_t at = op + 1;
  if (at < text.size() && text[at] == '=') {
    g.orEqual = true;
    ++at;
  }
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  // Parsing stops at the first character that cannot belong to the number, and the rest is the
  // suffix: "50ms" gives 50 and "ms". Leading blanks and a plus sign are not accepted.
  const auto [next, ec] = std::from_chars(first, last, g.limit);
  const double factor = UnitFactor(figure->unit, std::string_view(next, last - next));
  // A factor of 0 means the unit does not take the suffix. The finite check is needed because
  // from_chars also reads "inf" and "nan".
  if (ec != std::errc() || next == first || !std::isfinite(g.limit) || factor == 0) {
    *error = "not a number in the figure's unit: \"" + std::string(first, last) + "\"";
    return false;
  }
  // From here on the limit is in the figure's unit: "latency_max>0.2s" is held as 200 ms, while
  // g.text keeps the wording for messages. *gate is written only on success.
  g.limit *= factor;
  *gate = g;
  return true;
}

std::vector<std::string> CheckGate(const Gate& gate, const RunSummary& summary) {
  // The index is used unchecked, so the gate must be one that ParseGate filled.
  const Figure& f = Figures()[static_cast<size_t>(gate.figure)];
  // With a limit of 50, a value of exactly 50 meets ">=50" and "<=50" but neither ">50" nor "<50".
  auto holds = [&](double v) {
    return gate.greater ? (gate.orEqual ? v >= gate.limit : v > gate.limit)
                        : (gate.orEqual ? v <= gate.limit : v < gate.limit);
  };
  std::vector<std::string> failed;
  if (f.perDevice) {
    for (const DeviceSummary& d : summary.devices) {
      const std::optional<double> v = f.device(d, summary);
      if (v && holds(*v)) {
        failed.push_back(gate.text + ": " + d.label + ": " + ValueText(f.unit, *v));
      }
    }
  } else {
    for (size_t i = 0; i < summary.clocks.size(); ++i) {
      const double v = f.clock(summary.clocks[i]);
      if (holds(v)) {
        // Runs are numbered from 1, in the order of summary.clocks.
        failed.push_back(gate.text + ": run " + std::to_string(i + 1) + ": " +
                         ValueText(f.unit, v));
      }
    }
  }
  // Empty when the gate held nowhere, which includes a summary with no devices or clocks to
  // compare.
  return failed;
}
