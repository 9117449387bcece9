#include "report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "drift/clock_drift.h"
#include "report/summary_text.h"

namespace {

#include "chart_js.inc"

// Json writes it as null. It also stands for the period of a device without a nominal rate, for
// which the script then draws no nominal line.
constexpr double kGap = std::numeric_limits<double>::quiet_NaN();  // breaks a line

// Works character by character on the input, so the ampersand of an entity just written is not
// escaped again. Apostrophes stay as they are, which suits element text, where the page uses the
// result.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JSON string that is safe inside a script element.
std::string Json(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because as signed chars the bytes of UTF-8 text above 0x7f would be negative, count
  // as below 0x20 and be escaped wrongly. This way they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, hence null. Seven significant digits suit values in ms such as
// 33.36667 but not times since 1970, which have 13 digits and must go through the int64_t
// overload.
std::string Json(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// An empty vector gives "[]"; values that are not finite become null elements.
std::string Json(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += Json(values[i]);
  }
  return out + "]";
}

// Keeps every digit, as chart times need. A plain int would be ambiguous between this overload and
// the one for double, so pass one of the two types exactly.
std::string Json(int64_t value) { return std::to_string(value); }

// A band as the library's [low, middle, high] triple, drawn as a line in a band.
std::string BandText(const Band& b) {
  // An empty band still has infinite extremes and a weight of 0, so there is no mean to compute;
  // null leaves a hole in the line instead.
  if (b.Empty()) return "null";
  std::string out = "[";  // piece by piece: GCC 12 warns falsely on "..." + a string temporary
  out += Json(b.low);
  out += ',';
  // The weighted mean: a value 2 of weight 1 and a value 5 of weight 3 give 17 / 4 = 4.25.
  out += Json(b.sum / b.weight);
  out += ',';
  out += Json(b.high);
  return out + "]";
}

// Figures below this span are rounding of the files' last digit: an axis
// never gets narrower, so that rounding is not drawn as a full-height wave.
constexpr double kMinStepSpanMs = 0.001;   // 10 x 100 ns, the Stat files' unit
constexpr double kMinClockSpanMs = 10;     // 10 x 1 ms, the time texts' unit
constexpr size_t kDropNotesPerChart = 12;  // the largest drop events get their count as text

std::string ValueRange(double low, double high, double minSpan) {
  // Written as a negation so that it also catches NaN. With no values at all, low is still
  // +infinity and high -infinity, and this returns null too.
  if (!(low <= high)) return "null";
  if (high - low >= minSpan) return "null";
  const double middle = (low + high) / 2;
  std::string out = "[";  // piece by piece: see BandText
  out += Json(middle - minSpan / 2);
  out += ',';
  out += Json(middle + minSpan / 2);
  return out + "]";
}

// The bulk of a chart's values: from the 1 % quantile of its points'
// lows to the 99 % quantile of their highs, widened by half its span (at
// least the files' unit) on each side, so that it fills half the height.
// A pause of a minute among 40 ms steps would otherwise set the scale and
// flatten every other row into a line.
// Of a short run the most extreme point is left out of the bulk all the
// same, once it has enough points to tell.
constexpr double kBulkQuantile = 0.01;
constexpr size_t kFewestPointsToCut = 10;

// What a point of a chart spans over all its series.
struct Extent {
  int64_t x = 0;
  double low = INFINITY;
  double high = -INFINITY;
  void Add(const Band& b) {
    if (b.Empty()) return;
    low = std::min(low, b.low);
    high = std::max(high, b.high);
  }
};

// A chart's value axis: the bulk of its points when some lie far beyond
// it, those points then marked at its edge; else the library's own, never
// narrower than `minSpan`.
struct ValueAxis {
  std::string range = "null";
  std::string outliers = "[]";  // {"x", "value"}: a point's farthest value beyond the axis
};

ValueAxis AxisFor(const std::vector<Extent>& points, double minSpan) {
  std::vector<double> lows, highs;
  for (const Extent& p : points) {
    if (p.low > p.high) continue;
    lows.push_back(p.low);
    highs.push_back(p.high);
  }
  ValueAxis axis;
  if (lows.empty()) return axis;
  std::sort(lows.begin(), lows.end());
  std::sort(highs.begin(), highs.end());
  const size_t last = lows.size() - 1;
  const size_t cut =
      std::max<size_t>(static_cast<size_t>(std::llround(kBulkQuantile * static_cast<double>(last))),
                       lows.size() >= kFewestPointsToCut ? 1 : 0);
  const double bulkLow = lows[cut], bulkHigh = highs[last - cut];
  const double margin = std::max(bulkHigh - bulkLow, minSpan) / 2;
  const double low = bulkLow - margin, high = bulkHigh + margin;
  if (lows.front() >= low && highs.back() <= high) {
    axis.range = ValueRange(lows.front(), highs.back(), minSpan);
    return axis;
  }
  axis.range = "[";  // piece by piece: see BandText
  axis.range += Json(low);
  axis.range += ',';
  axis.range += Json(high);
  axis.range += ']';
  axis.outliers = "[";
  for (const Extent& p : points) {
    if (p.low > p.high) continue;
    for (const double value : {p.low, p.high}) {
      if (!(value < low || value > high)) continue;
      if (axis.outliers.size() > 1) axis.outliers += ',';
      axis.outliers += "{\"x\":" + Json(p.x) + ",\"value\":" + Json(value) + "}";
    }
  }
  axis.outliers += ']';
  return axis;
}

// A stretch of a run shaded on its charts: from `atSeconds` after the
// run's first row (`x0` on the chart time line) for `seconds`.
std::string SpanJson(const char* kind, int64_t x0, double atSeconds, double seconds,
                     const std::string& text) {
  const int64_t from = x0 + static_cast<int64_t>(std::llround(atSeconds * 1000));
  std::string out = "{\"kind\":\"";
  out += kind;
  out += "\",\"x\":" + Json(from) +
         ",\"to\":" + Json(from + static_cast<int64_t>(std::llround(seconds * 1000))) +
         ",\"text\":" + Json(text) + "}";
  return out;
}

// One run of the logger: its "times.csv" run and each device's Stat run of
// the same index, on one time line.
struct RunPage {
  bool dated = false;  // the Stat files gave the date
  int64_t start = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();
  std::string zones = "[";
  // Tiklo's own stalls, each a SpanJson("stall", ...) shaded on every chart
  // of the run: from the run's journal, else from gaps between its rows.
  std::string stalls = "[";
  std::vector<std::string> charts;  // each still to be closed with its extent
  void Cover(int64_t x) {
    start = std::min(start, x);
    end = std::max(end, x);
  }
};

struct DeviceChartRows {
  std::string rows = "[";
  std::string notes = "[";
  std::vector<Extent> extents;
  int64_t mostFrames = 0;
};

// One device's steps in one run: per point the step band (smallest to
// largest step around the mean) and the 10 % quantile band, in ms; the
// frames its drop events lost, as stems of their size.
std::string DeviceChart(const DeviceSummary& summary, const StepRunChart& run, size_t runIndex,
                        const DeviceClock* clock, int64_t clockStart, RunPage* out) {
  DeviceChartRows c;
  std::vector<std::pair<int64_t, size_t>> largest;  // frames, point
  for (size_t i = 0; i < run.points.size(); ++i) {
    const StepPoint& p = run.points[i];
    out->Cover(p.x);
    c.extents.push_back({p.x});
    c.extents.back().Add(p.steps);
    c.extents.back().Add(p.quantiles);
    if (c.rows.size() > 1) c.rows += ',';
    std::string drops = "null";
    if (p.lost > 0) {
      const std::string lost = Json(p.lost);
      drops = '[';
      drops += lost + "," + lost + "," + lost + "]";
    }
    // Appended piece by piece: GCC 12 warns falsely on "..." + a string temporary.
    c.rows += '[';
    c.rows += Json(p.x) + "," + BandText(p.steps) + "," + BandText(p.quantiles) + "," + drops + "]";
    if (p.lost > 0) {
      largest.push_back({p.lost, i});
      c.mostFrames = std::max(c.mostFrames, p.lost);
    }
  }
  c.rows += "]";
  std::stable_sort(largest.begin(), largest.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (largest.size() > kDropNotesPerChart) largest.resize(kDropNotesPerChart);
  for (const auto& [frames, point] : largest) {
    if (c.notes.size() > 1) c.notes += ',';
    c.notes += "{\"x\":" + Json(run.points[point].x) + ",\"frames\":" + Json(frames) +
               ",\"text\":" + Json(run.points[point].events) + "}";
  }
  c.notes += "]";
  // Silences from "times.csv", on its time line.
  std::string marks = "[";
  if (clock) {
    for (const Silence& s : clock->silences) {
      if (marks.size() > 1) marks += ',';
      char text[96];
      std::snprintf(text, sizeof text, "silent %.1f s, %lld frames due%s", s.seconds,
                    static_cast<long long>(s.framesDue), s.toEnd ? ", to the end" : "");
      marks += SpanJson("silence", clockStart, s.atSeconds, s.seconds, text);
    }
  }
  marks += "]";
  const ValueAxis axis = AxisFor(c.extents, kMinStepSpanMs);
  const std::string title = "Steps of " + summary.label + " (" + summary.statFile + ", run " +
                            std::to_string(runIndex + 1) + ", line " +
                            std::to_string(run.headerLine) + ")";
  return "{\"kind\":\"steps\",\"title\":" + Json(title) +
         ",\"labels\":[\"time\",\"smallest to largest step\",\"10 % quantiles\",\"frames "
         "lost\"],\"colors\":[\"rgb(214,39,40)\",\"rgb(31,119,180)\",\"rgb(0,0,0)\"]"
         ",\"ylabel\":\"step, ms\",\"y2label\":\"frames lost\",\"y2max\":" +
         Json(c.mostFrames) + ",\"range\":" + axis.range + ",\"outliers\":" + axis.outliers +
         ",\"minSpan\":" + Json(kMinStepSpanMs) +
         ",\"nominal\":" + Json(summary.nominalRate ? 1e3 / *summary.nominalRate : kGap) +
         ",\"rows\":" + c.rows + ",\"drops\":" + c.notes + ",\"marks\":" + marks;
}

// One run of a device's Latency file: per point the band from the least to
// the greatest delay of its rows, the rows' medians drawn, in ms.
std::string LatencyChart(const DeviceSummary& summary, const LatencyRunChart& run, RunPage* out) {
  std::vector<Extent> extents;
  std::string rows = "[";
  for (const LatencyPoint& p : run.points) {
    out->Cover(p.x);
    extents.push_back({p.x});
    extents.back().Add(p.delay);
    if (rows.size() > 1) rows += ',';
    rows += '[';
    rows += Json(p.x) + "," + BandText(p.delay) + "]";
  }
  rows += "]";
  const ValueAxis axis = AxisFor(extents, kMinStepSpanMs);
  const std::string title = "Capture to arrival of " + summary.label + " (" +
                            summary.latency->file + ", line " + std::to_string(run.headerLine) +
                            ")";
  return "{\"kind\":\"latency\",\"title\":" + Json(title) +
         ",\"labels\":[\"time\",\"delay: least to greatest, median\"],\"colors\":[\"rgb(148,103,"
         "189)\"],\"ylabel\":\"delay, ms\",\"range\":" +
         axis.range + ",\"outliers\":" + axis.outliers + ",\"minSpan\":" + Json(kMinStepSpanMs) +
         ",\"rows\":" + rows + ",\"drops\":[],\"marks\":[]";
}

// The page run a Latency run belongs to: that of the device's last Stat run
// begun by its first row (a run without capture times has no Latency run,
// so the indices need not agree); the first without one.
size_t PageRunOf(const RunReport& report, const std::string& key, const LatencyRunChart& run) {
  size_t page = 0;
  const auto stat = report.charts.steps.find(key);
  if (stat == report.charts.steps.end() || run.points.empty()) return page;
  for (size_t k = 0; k < stat->second.size(); ++k) {
    if (stat->second[k].rows > 0 && stat->second[k].firstWrittenMs <= run.points.front().x) {
      page = k;
    }
  }
  return page;
}

// One run's clocks, in ms: the time source against the system time, and
// each clock against the monotonic one since the first row, zone changes
// taken out; per point the mean with the extremes.
std::string ClockChart(size_t index, const TimesHeader& run, const std::vector<ClockPoint>& points,
                       const ClockSummary& summary, int64_t x0, RunPage* out) {
  std::vector<Extent> extents;
  std::string rows = "[";
  for (const ClockPoint& p : points) {
    const int64_t x = x0 + p.sinceFirstMs;
    extents.push_back({x});
    for (const Band* b : {&p.offset, &p.system, &p.timeSource, &p.tick}) extents.back().Add(*b);
    out->Cover(x);
    if (rows.size() > 1) rows += ',';
    rows += '[';
    rows += Json(x) + "," + BandText(p.offset) + "," + BandText(p.system) + "," +
            BandText(p.timeSource) + "," + BandText(p.tick) + "]";
  }
  rows += "]";
  std::string marks = "[";
  for (const ClockJump& j : summary.jumps) {
    if (marks.size() > 1) marks += ',';
    char text[96];
    std::snprintf(text, sizeof text, "%s %s %+.0f ms", TimeOfDayText(j.systemMs).c_str(),
                  j.clock.c_str(), j.sizeMs);
    marks += "{\"kind\":\"jump\",\"x\":" +
             Json(x0 + static_cast<int64_t>(std::llround(j.atSeconds * 1000))) +
             ",\"text\":" + Json(std::string(text)) + "}";
  }
  for (const TimeSourceGap& g : summary.timeSourceGaps) {
    if (marks.size() > 1) marks += ',';
    marks += "{\"kind\":\"gap\",\"x\":" +
             Json(x0 + static_cast<int64_t>(std::llround(g.atSeconds * 1000))) +
             ",\"text\":" + Json("time source gave no time, " + std::to_string(g.rows) + " rows") +
             "}";
  }
  marks += "]";
  const ValueAxis axis = AxisFor(extents, kMinClockSpanMs);
  const std::string title = "Clocks, run " + std::to_string(index + 1) + " (times.csv line " +
                            std::to_string(run.headerLine) + ")";
  return "{\"kind\":\"clocks\",\"title\":" + Json(title) +
         ",\"labels\":[\"time\",\"time source - system time\",\"system time - monotonic\","
         "\"time source - monotonic\",\"tick counter - monotonic\"],\"colors\":[\"rgb(31,119,"
         "180)\",\"rgb(44,160,44)\",\"rgb(255,127,14)\",\"rgb(148,103,189)\"],\"ylabel\":\"ms\","
         "\"range\":" +
         axis.range + ",\"outliers\":" + axis.outliers + ",\"minSpan\":" + Json(kMinClockSpanMs) +
         ",\"rows\":" + rows + ",\"drops\":[],\"marks\":" + marks;
}

// Device `key`'s Stat run k, when it has rows.
const StepRunChart* Drawable(const RunReport& report, const std::string& key, size_t k) {
  // Null for a device without charts, for one with fewer than k + 1 runs and for a run without
  // rows. Runs asks this both for the date and for the charts, so both rest on the same devices.
  // The pointer leads into the report and is good only while that lives unchanged.
  const auto runs = report.charts.steps.find(key);
  if (runs == report.charts.steps.end() || k >= runs->second.size() || runs->second[k].rows == 0) {
    return nullptr;
  }
  return &runs->second[k];
}

// Every run of the folder, one after the other, each on its own time line.
std::string Runs(const RunReport& report) {
  const RunFolder& folder = report.folder;
  const RunSummary& summary = report.summary;
  size_t runs = folder.timesRuns.size();
  for (const DeviceSummary& d : summary.devices) {
    runs = std::max(runs, folder.devices.at(d.key).statRuns);
  }
  runs = std::max<size_t>(runs, report.charts.latency.empty() ? 0 : 1);
  std::string out = "[";
  for (size_t k = 0; k < runs; ++k) {
    RunPage run;
    // The date comes from the Stat files; "times.csv" has only the time of
    // day, put on the day nearest to the devices' first row.
    std::optional<int64_t> anchor;
    for (const DeviceSummary& d : summary.devices) {
      const StepRunChart* s = Drawable(report, d.key, k);
      if (s == nullptr) continue;
      anchor = anchor ? std::min(*anchor, s->firstWrittenMs) : s->firstWrittenMs;
    }
    run.dated = anchor.has_value();
    const bool hasTimes =
        k < summary.clocks.size() && summary.clocks[k].rows > 0 && k < report.charts.clocks.size();
    int64_t x0 = 0;
    if (hasTimes) {
      const int32_t first = summary.clocks[k].firstSystemMs;
      if (anchor) {
        const int64_t day = FloorDiv(*anchor, kMsPerDay) * kMsPerDay;
        x0 = day + PlaceNear(first, *anchor - day);
      } else {
        x0 = first;
      }
      run.charts.push_back(
          ClockChart(k, folder.timesRuns[k], report.charts.clocks[k], summary.clocks[k], x0, &run));
      for (const ZoneChange& z : summary.clocks[k].zoneChanges) {
        if (run.zones.size() > 1) run.zones += ',';
        run.zones += "{\"x\":" + Json(x0 + static_cast<int64_t>(std::llround(z.atSeconds * 1000))) +
                     ",\"size\":" + Json(z.sizeMs) + "}";
      }
      for (const TikloStall& stall : summary.clocks[k].stalls) {
        if (run.stalls.size() > 1) run.stalls += ',';
        char text[64];
        std::snprintf(text, sizeof text, "Tiklo stalled %.1f s", stall.seconds);
        run.stalls += SpanJson("stall", x0, stall.atSeconds, stall.seconds, text);
      }
    }
    run.zones += "]";
    run.stalls += "]";
    for (const DeviceSummary& d : summary.devices) {
      const StepRunChart* s = Drawable(report, d.key, k);
      if (s == nullptr) continue;
      const DeviceClock* clock = nullptr;
      if (hasTimes) {
        for (const DeviceClock& c : summary.clocks[k].devices) {
          if (c.label == d.label) clock = &c;
        }
      }
      run.charts.push_back(DeviceChart(d, *s, k, clock, x0, &run));
    }
    for (const DeviceSummary& d : summary.devices) {
      const auto latency = report.charts.latency.find(d.key);
      if (!d.latency || latency == report.charts.latency.end()) continue;
      for (const LatencyRunChart& l : latency->second) {
        if (l.rows > 0 && PageRunOf(report, d.key, l) == k) {
          run.charts.push_back(LatencyChart(d, l, &run));
        }
      }
    }
    if (run.charts.empty()) continue;
    if (out.size() > 1) out += ',';
    std::string title = "Run " + std::to_string(k + 1);
    if (hasTimes)
      title += " (times.csv line " + std::to_string(folder.timesRuns[k].headerLine) + ")";
    out += "{\"title\":" + Json(title) + ",\"dated\":" + (run.dated ? "true" : "false") +
           ",\"start\":" + Json(run.start) + ",\"end\":" + Json(run.end) +
           ",\"zones\":" + run.zones + ",\"stalls\":" + run.stalls + ",\"charts\":[";
    for (size_t i = 0; i < run.charts.size(); ++i) {
      out += (i ? ",\n" : "\n") + run.charts[i] + "}";
    }
    out += "]}";
  }
  return out + "]";
}

// Steps of a window's stamps, ms.
std::vector<double> WindowSteps(const StepOverWindow& window) {
  std::vector<double> steps;
  // Starts at 1, as n stamps make n - 1 steps; a window with no stamp or a single one gives an
  // empty list.
  for (size_t i = 1; i < window.stamps.size(); ++i) {
    // Stamps count units of 100 ns, 10,000 to the ms: a difference of 333,667 is 33.3667 ms.
    steps.push_back(static_cast<double>(window.stamps[i].time - window.stamps[i - 1].time) / 1e4);
  }
  return steps;
}

// A step-over file's windows to choose from (the first ones, and the one
// with the step farthest from the nominal period), that one shown first.
std::string WindowChart(const DeviceSummary& summary, const StepOverFile& file) {
  const double nominal = summary.nominalRate ? 1e3 / *summary.nominalRate : kGap;
  std::string windows = "[";
  // A position in the list of shown windows, not a window number. With windows 0, 1, 2 and 17
  // shown and 17 the farthest, pick is 3 and its label says "window 18". It stays 0 if the
  // farthest is not among them.
  size_t pick = 0;
  for (size_t i = 0; i < file.shown.size(); ++i) {
    const ShownWindow& shown = file.shown[i];
    const size_t w = shown.index;
    if (w == file.farthest) pick = i;
    std::string label = "window " + std::to_string(w + 1) + ", line " +
                        std::to_string(shown.window.headerLine) + ", " + shown.window.opened;
    if (w == file.farthest) label += " (largest deviation)";
    // shown.stamps counts the whole window, of which only the first stamps may have been kept.
    // Both figures drop by one to count steps: 500 of 2000 stamps read "its first 499 of 1999
    // steps".
    if (shown.stamps > shown.window.stamps.size()) {
      label += " (its first " + std::to_string(shown.window.stamps.size() - 1) + " of " +
               std::to_string(shown.stamps - 1) + " steps)";
    }
    if (windows.size() > 1) windows += ',';
    windows += "{\"label\":" + Json(label) + ",\"steps\":" + Json(WindowSteps(shown.window)) + "}";
  }
  windows += "]";
  // The script numbers its choices in the order of "windows", so "pick" selects the right one
  // directly. The count in the title is that of the whole file and can exceed the number of
  // choices.
  return "{\"title\":" +
         Json("Step-over windows of " + summary.label + " at " + std::to_string(file.thresholdMs) +
              " ms (" + file.fileName + ", " + std::to_string(file.windows) + " windows)") +
         ",\"nominal\":" + Json(nominal) + ",\"pick\":" + std::to_string(pick) +
         ",\"windows\":" + windows + "}";
}

// The page loads nothing: its policy lets the browser run only what it holds.
constexpr char kNoNetwork[] =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";

constexpr char kStyle[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
pre { background: #f4f4f4; padding: 0.8em; overflow-x: auto; font-size: 13px; }
#summary { max-height: 24em; overflow-y: auto; resize: vertical; }
.chart { max-width: 1100px; height: 320px; margin-bottom: 2.5em; }
.chart.selector { height: 360px; }
.windows { max-width: 1100px; height: 320px; margin-bottom: 2em; }
.legend { max-width: 1100px; min-height: 1.2em; font-size: 13px; }
.legend .dygraph-legend { position: static; width: auto; background: none; }
.legend > span { white-space: nowrap; }
.dygraph-title { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.dygraph-annotation.drop { background: #fff; border: 1px solid #000; font-size: 11px;
  text-align: center; overflow: visible; }
#errors:empty { display: none; }
#errors { color: #b00; }
h2 { margin-top: 1.5em; }
)";

// Script errors, and any reach out of the page that its policy blocks,
// are shown on the page, where a reader (and the browser test) sees them.
constexpr char kCatchErrors[] = R"(
const showError = (text) => { document.getElementById('errors').textContent += text + '\n'; };
window.addEventListener('error', (e) => showError('script error: ' + e.message));
document.addEventListener('securitypolicyviolation',
                          (e) => showError('blocked: ' + e.violatedDirective + ' ' + e.blockedURI));
)";

// Draws every chart of DATA. Times: see WrittenMs; the axis labels add the
// zone changes after their place, and the date under the time when a run
// covers more than one day. The charts of one run share their time range:
// a zoom (drag; double-click resets, shift-drag pans) on one moves the
// others, and "#run=N&from=S&to=S" (seconds from the run's start) opens
// the page zoomed. Texts on a chart never overlap: each takes the first
// free line (stalls, silences, clock marks, zone changes, then outliers,
// farthest first), a drop's note is hidden under a larger one's, and what
// finds no room is left to the summary. When every chart is drawn (the load event),
// the body's data-drawn-ms holds the time since the page was opened.
constexpr char kDrawCharts[] = R"(
const pad = (n, w) => String(n).padStart(w || 2, '0');
const kDayMs = 86400000;
function timeOfDay(ms, withMs) {
  const d = new Date(ms);
  const t = pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  return withMs ? t + '.' + pad(d.getUTCMilliseconds(), 3) : t;
}
function dateText(ms) {
  const d = new Date(ms);
  return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate());
}
// Lines of text along the top of a plot, each holding texts side by side.
class TextLines {
  constructor(ctx, area, lines) {
    this.ctx = ctx; this.area = area; this.taken = Array.from({length: lines}, () => []);
  }
  // Writes `text` from x on the first line where it overlaps nothing.
  put(text, x) {
    const w = this.ctx.measureText(text).width + 6;
    x = Math.min(x, this.area.x + this.area.w - w);
    for (let i = 0; i < this.taken.length; ++i) {
      if (this.taken[i].some(([a, b]) => x < b && a < x + w)) continue;
      this.taken[i].push([x, x + w]);
      this.ctx.fillText(text, x, this.area.y + 12 * (i + 1));
      return true;
    }
    return false;
  }
}
// A band from its low to its high values as one outline per stretch of
// points: the library's own draws a shape per point, which the browser
// fills far more slowly.
function bands(e) {
  const c = e.drawingContext, points = e.points, area = e.plotArea;
  const rgb = Dygraph.toRGB_(e.color);
  c.fillStyle = 'rgba(' + rgb.r + ',' + rgb.g + ',' + rgb.b + ',' + e.dygraph.getNumericOption('fillAlpha') + ')';
  const y = (p, edge) => area.y + area.h * (isNaN(edge) ? p.y : edge);
  const drawn = (p) => p.yval !== null && !isNaN(p.y);
  c.beginPath();
  for (let i = 0; i < points.length;) {
    while (i < points.length && !drawn(points[i])) ++i;
    const from = i;
    while (i < points.length && drawn(points[i])) ++i;
    if (i - from < 2) continue;
    c.moveTo(points[from].canvasx, y(points[from], points[from].y_top));
    for (let k = from + 1; k < i; ++k) c.lineTo(points[k].canvasx, y(points[k], points[k].y_top));
    for (let k = i - 1; k >= from; --k) c.lineTo(points[k].canvasx, y(points[k], points[k].y_bottom));
    c.closePath();
  }
  c.fill();
}
// Stems from the foot of the plot, as high as the frames lost.
function stems(e) {
  const c = e.drawingContext;
  c.fillStyle = e.color;
  const foot = e.plotArea.y + e.plotArea.h;
  for (const p of e.points) {
    if (p.yval === null || isNaN(p.canvasy)) continue;
    c.fillRect(p.canvasx - 1.5, p.canvasy, 3, foot - p.canvasy);
  }
}
// Shaded spans {x, to, text}: a device's silences, Tiklo's own stalls.
function spans(list, fill, ink, ctx, area, g, texts) {
  for (const m of list) {
    const a = Math.max(area.x, g.toDomXCoord(m.x));
    const b = Math.min(area.x + area.w, Math.max(g.toDomXCoord(m.to), g.toDomXCoord(m.x) + 2));
    if (b <= a) continue;
    ctx.fillStyle = fill;
    ctx.fillRect(a, area.y, b - a, area.h);
    ctx.fillStyle = ink;
    texts.put(m.text, a + 3);
  }
}
function marks(c, run, ctx, area, g, texts) {
  const at = (x) => g.toDomXCoord(x);
  ctx.save();
  ctx.font = '11px sans-serif';
  spans(run.stalls, 'rgba(255,127,14,0.25)', 'rgb(160,70,0)', ctx, area, g, texts);
  spans(c.marks.filter((m) => m.kind === 'silence'), 'rgba(120,120,120,0.25)', 'rgb(80,80,80)',
        ctx, area, g, texts);
  for (const m of c.marks) {
    if (m.kind === 'silence') continue;
    const x = at(m.x);
    if (x < area.x || x > area.x + area.w) continue;
    ctx.strokeStyle = m.kind === 'jump' ? 'rgb(214,39,40)' : 'rgb(127,127,127)';
    ctx.fillStyle = ctx.strokeStyle;
    ctx.setLineDash(m.kind === 'jump' ? [] : [2, 3]);
    ctx.beginPath(); ctx.moveTo(x, area.y); ctx.lineTo(x, area.y + area.h); ctx.stroke();
    texts.put(m.text, x + 3);
  }
  for (const z of run.zones) {
    const x = at(z.x);
    if (x < area.x || x > area.x + area.w) continue;
    ctx.strokeStyle = ctx.fillStyle = 'rgb(0,0,0)';
    ctx.setLineDash([6, 4]);
    ctx.beginPath(); ctx.moveTo(x, area.y); ctx.lineTo(x, area.y + area.h); ctx.stroke();
    texts.put('local time zone ' + (z.size > 0 ? '+' : '-') + timeOfDay(Math.abs(z.size)).slice(0, 5), x + 3);
  }
  if (c.nominal !== null && c.nominal !== undefined) {
    const y = g.toDomYCoord(c.nominal);
    ctx.strokeStyle = 'rgb(127,127,127)';
    ctx.setLineDash([6, 4]);
    ctx.beginPath(); ctx.moveTo(area.x, y); ctx.lineTo(area.x + area.w, y); ctx.stroke();
  }
  ctx.restore();
}
// Points beyond the value axis, each a triangle at the edge it passed;
// the farthest carry their value.
function outliers(c, ctx, area, g, texts) {
  if (!c.outliers.length) return;
  const [low, high] = g.yAxisRange();
  ctx.save();
  ctx.font = '11px sans-serif';
  ctx.fillStyle = 'rgb(214,39,40)';
  const far = c.outliers.slice().sort((a, b) => Math.abs(b.value - c.middle) - Math.abs(a.value - c.middle));
  for (const o of far) {
    const x = g.toDomXCoord(o.x);
    if (x < area.x || x > area.x + area.w || (o.value >= low && o.value <= high)) continue;
    const up = o.value > high;
    const edge = up ? area.y : area.y + area.h;
    ctx.beginPath();
    ctx.moveTo(x, edge); ctx.lineTo(x - 5, edge + (up ? 8 : -8)); ctx.lineTo(x + 5, edge + (up ? 8 : -8));
    ctx.closePath(); ctx.fill();
    if (up) texts.put(String(+o.value.toPrecision(6)) + ' ms', x + 6);
  }
  ctx.restore();
}
function drawRun(parent, run, index) {
  const section = document.createElement('section');
  section.className = 'run';
  const h = document.createElement('h3');
  h.textContent = run.title;
  section.appendChild(h);
  parent.appendChild(section);
  const zoneAt = (x) => run.zones.reduce((sum, z) => (x >= z.x ? sum + z.size : sum), 0);
  const shown = (x) => x + zoneAt(x);
  const dayOf = (ms) => Math.floor(ms / kDayMs);
  const days = dayOf(shown(run.end)) > dayOf(shown(run.start));
  // Without a date (no Stat file), the days are counted from the first.
  const dayText = (ms) => run.dated ? dateText(ms) : 'day ' + (dayOf(ms) - dayOf(shown(run.start)) + 1);
  const graphs = [];
  const mostLost = Math.max(1, ...run.charts.map((c) => c.y2max || 0));
  run.charts.forEach((c, i) => {
    const box = document.createElement('div');
    box.className = 'chart' + (i === 0 ? ' selector' : '');
    box.dataset.kind = c.kind;
    const legend = document.createElement('div');
    legend.className = 'legend';
    section.appendChild(legend);
    section.appendChild(box);
    // Every chart of the run spans the run, so that unzoomed they agree.
    const empty = c.labels.slice(1).map(() => null);
    const rows = c.rows.map((r) => [new Date(r[0])].concat(r.slice(1)));
    if (!rows.length || c.rows[0][0] > run.start) rows.unshift([new Date(run.start)].concat(empty));
    if (c.rows[c.rows.length - 1][0] < run.end) rows.push([new Date(run.end)].concat(empty));
    c.middle = c.range ? (c.range[0] + c.range[1]) / 2 : 0;
    let texts = null;
    const options = {
      title: c.title, labels: c.labels, colors: c.colors, ylabel: c.ylabel,
      customBars: true, labelsUTC: true, fillAlpha: 0.25, strokeWidth: 1.5,
      // The outliers once, over every series.
      plotter: [bands, Dygraph.Plotters.linePlotter, (e) => {
        if (e.seriesIndex === 0) outliers(c, e.drawingContext, e.plotArea, e.dygraph, texts);
      }],
      legend: 'always', labelsDiv: legend, labelsSeparateLines: false, animatedZooms: false,
      showRangeSelector: i === 0, rangeSelectorHeight: 30,
      valueRange: c.range, axisLabelFontSize: 12, xAxisHeight: days ? 34 : 20,
      axes: {
        x: {
          axisLabelFormatter: (d, granularity) => {
            const ms = shown(d.getTime());
            let t = timeOfDay(ms, granularity < Dygraph.Granularity.SECONDLY);
            if (granularity >= Dygraph.Granularity.MINUTELY) t = t.slice(0, 5);
            return days ? t + '<br>' + dayText(ms) : t;
          },
          axisLabelWidth: 90, pixelsPerLabel: 110,
          valueFormatter: (ms) => (run.dated || days ? dayText(shown(ms)) + ' ' : '') + timeOfDay(shown(ms), true),
        },
        y: {axisLabelWidth: 70, axisLabelFormatter: (v) => String(+v.toFixed(4))},
      },
      underlayCallback: (ctx, area, g) => {
        texts = new TextLines(ctx, area, 3);
        marks(c, run, ctx, area, g, texts);
      },
      drawCallback: (g) => {
        box.dataset.range = g.xAxisRange().map(Math.round).join(',');
        box.dataset.values = g.yAxisRange().join(',');
        keepSpan(g);
        hideCrowdedNotes(box);
      },
    };
    if (c.y2label) {
      options.series = {[c.y2label]: {axis: 'y2', plotter: stems}};
      options.y2label = c.y2label;
      // One scale for the run's drops, stems up to a third of the height.
      options.axes.y2 = {valueRange: [0, mostLost * 3], drawGrid: false,
                         independentTicks: true, axisLabelWidth: 40};
    }
    // Zoomed into a quiet stretch, the axis still spans at least minSpan:
    // widened where the library would draw narrower, and given back to the
    // library when the time range changes.
    let widenedAt = null;
    const keepSpan = (g) => {
      if (c.range) return;  // the whole run is quieter, or has outliers: its axis is fixed
      const x = g.xAxisRange().join(',');
      if (widenedAt !== null && widenedAt !== x) {
        widenedAt = null;
        g.updateOptions({valueRange: null});
        return;
      }
      const [low, high] = g.yAxisRange();
      if (widenedAt === null && high - low < c.minSpan * 0.999) {
        widenedAt = x;
        const middle = (low + high) / 2;
        g.updateOptions({valueRange: [middle - c.minSpan / 2, middle + c.minSpan / 2]});
      }
    };
    const g = new Dygraph(box, rows, options);
    g.ready(() => g.setAnnotations(c.drops.map((d) => ({
      series: c.y2label, x: d.x, shortText: String(d.frames), text: d.text,
      cssClass: 'drop', width: 8 + 7 * String(d.frames).length, height: 14, tickHeight: 4}))));
    graphs.push(g);
  });
  if (graphs.length > 1) Dygraph.synchronize(graphs, {zoom: true, selection: false, range: false});
  const want = new URLSearchParams(location.hash.slice(1));
  if (Number(want.get('run')) === index + 1) {
    const from = run.start + 1000 * Number(want.get('from'));
    const to = run.start + 1000 * Number(want.get('to'));
    if (to > from) graphs[0].ready(() => graphs[0].updateOptions({dateWindow: [from, to]}));
  }
}
// A drop's note hidden where it would overlap a larger one's (the
// library places them at their time, whatever their neighbours).
function hideCrowdedNotes(box) {
  const notes = [...box.querySelectorAll('.dygraph-annotation.drop')];
  notes.sort((a, b) => Number(b.textContent) - Number(a.textContent));
  const kept = [];
  for (const n of notes) {
    n.style.display = '';
    const r = n.getBoundingClientRect();
    const crowded = kept.some((k) => r.left < k.right + 2 && k.left < r.right + 2 &&
                                     r.top < k.bottom + 2 && k.top < r.bottom + 2);
    if (crowded) n.style.display = 'none'; else kept.push(r);
  }
}
const runs = document.getElementById('runs');
DATA.runs.forEach((run, i) => drawRun(runs, run, i));
const windows = document.getElementById('windows');
for (const w of DATA.windows) {
  const pick = document.createElement('select');
  w.windows.forEach((o, i) => pick.add(new Option(o.label, i)));
  pick.value = w.pick;
  windows.appendChild(pick);
  const box = document.createElement('div');
  box.className = 'windows';
  windows.appendChild(box);
  const rows = (i) => w.windows[i].steps.map((v, k) => [k + 1, v, w.nominal]);
  const g = new Dygraph(box, rows(w.pick), {title: w.title, labels: ['step', 'step', 'nominal'],
    colors: ['rgb(31,119,180)', 'rgb(127,127,127)'], drawPoints: true, pointSize: 3,
    legend: 'always', xlabel: 'step (from line to line)', ylabel: 'step, ms',
    series: {nominal: {strokePattern: [6, 4], drawPoints: false}}});
  pick.onchange = () => g.updateOptions({file: rows(pick.value)});
}
// Drawn: the load event waits for the canvases to be filled.
window.addEventListener('load', () => { document.body.dataset.drawnMs = Math.round(performance.now()); });
)";

}  // namespace

std::string ReportPage(const RunReport& report, const std::string& summaryText) {
  const RunFolder& folder = report.folder;
  std::string windows;
  for (const DeviceSummary& d : report.summary.devices) {
    for (const StepOverFile& file : folder.devices.at(d.key).stepOverFiles) {
      // The script draws the picked window at once, so a file without windows must not get an
      // entry.
      if (file.windows == 0) continue;
      if (!windows.empty()) windows += ',';
      windows += WindowChart(d, file);
    }
  }
  const std::string runs = Runs(report);
  std::string page;
  // Only saves reallocations while the page grows; if the estimate is too small, the string still
  // grows as needed.
  page.reserve(sizeof kEmbeddedDygraphJs + sizeof kEmbeddedSynchronizerJs + summaryText.size() +
               runs.size() + windows.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Has to precede every style and script, as a policy given in a meta element does not apply to
  // what comes before it.
  page += kNoNetwork;
  page += "<title>";
  page += Html("Tiklo run report: " + folder.dir);
  page += "</title>\n<style>\n";
  page += kEmbeddedDygraphCss;
  page += kStyle;
  page += "</style>\n<script>";
  // Installed before the libraries, so that errors in them are shown too. The handler looks up the
  // error box only when something fails, which is why that box stands in the body ahead of the
  // later scripts.
  page += kCatchErrors;
  page += "</script>\n</head>\n<body>\n<h1>";
  page += Html("Tiklo run report: " + folder.dir);
  // Nothing, not even a space, may be put inside the error box, or the style rule that hides it
  // when empty no longer applies.
  page += "</h1>\n<pre id=\"errors\"></pre>\n<pre id=\"summary\">";
  page += Html(summaryText);
  page +=
      "</pre>\n<h2>Runs</h2>\n<p>Drag to zoom, shift-drag to pan, double-click to see the whole "
      "run; the charts of a run keep one time range. Times are the logger's local time as "
      "written. Bands: the smallest and largest value of the rows each point stands for.</p>\n"
      "<div id=\"runs\"></div>\n<h2>Step-over windows</h2>\n<div id=\"windows\"></div>\n"
      "<script>\n";
  // The libraries go in unescaped, so neither may contain the text that ends a script element. The
  // synchronizer adds to the Dygraph object and must follow it.
  page += kEmbeddedDygraphJs;
  page += "\n</script>\n<script>\n";
  page += kEmbeddedSynchronizerJs;
  // Runs returns a complete array, whereas the windows were joined without brackets, which are
  // added here.
  page += "\n</script>\n<script>\nconst DATA = {\"runs\":" + runs + ",\"windows\":[" + windows +
          "]};\n";
  // Runs as soon as the browser reaches it, so DATA, both libraries and the elements it looks up
  // by id must all come earlier in the page.
  page += kDrawCharts;
  page += "</script>\n</body>\n</html>\n";
  return page;
}
