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

constexpr size_t kWindowsPerFile = 200;
constexpr double kGap = std::numeric_limits<double>::quiet_NaN();  // breaks a line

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

std::string Json(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

std::string Json(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += Json(values[i]);
  }
  return out + "]";
}

// Rows cut into at most kChartPoints buckets of equal size, a run's rows
// never sharing a bucket with another run's.
size_t BucketSize(size_t rows) {
  return std::max<size_t>(1, (rows + kChartPoints - 1) / kChartPoints);
}

// One device's step band: per bucket the smallest minimum and lower
// quantile, the mean of the means, the largest upper quantile and maximum,
// in ms, over seconds since the device's first row.
std::string DeviceChart(const DeviceSummary& summary, const DeviceFiles& files) {
  size_t rows = 0;
  int64_t origin = 0;
  for (const StatRun& run : files.statRuns) {
    if (!run.rows.empty() && rows == 0) origin = run.rows.front().filetime0.ticks;
    rows += run.rows.size();
  }
  const size_t size = BucketSize(rows);
  std::vector<double> x, low, q10, mean, q90, high, dropX, dropY, dropN;
  for (const StatRun& run : files.statRuns) {
    for (size_t start = 0; start < run.rows.size(); start += size) {
      const size_t end = std::min(run.rows.size(), start + size);
      double lo = INFINITY, qlo = INFINITY, sum = 0, qhi = -INFINITY, hi = -INFINITY;
      int64_t steps = 0, drops = 0;
      for (size_t i = start; i < end; ++i) {
        const StepRow& r = run.rows[i];
        const double m = static_cast<double>(r.mean);
        lo = std::min(lo, m + static_cast<double>(r.minStep));
        qlo = std::min(qlo, m + static_cast<double>(r.min10q));
        qhi = std::max(qhi, m + static_cast<double>(r.max10q));
        hi = std::max(hi, m + static_cast<double>(r.maxStep));
        sum += m * r.cnt;
        steps += r.cnt;
        drops += r.drops;
      }
      const double at = static_cast<double>(run.rows[start].filetime0.ticks - origin) / 1e7;
      x.push_back(at);
      low.push_back(lo / 1e4);
      q10.push_back(qlo / 1e4);
      mean.push_back(steps > 0 ? sum / static_cast<double>(steps) / 1e4 : kGap);
      q90.push_back(qhi / 1e4);
      high.push_back(hi / 1e4);
      if (drops > 0) {
        dropX.push_back(at);
        dropY.push_back(mean.back());
        dropN.push_back(static_cast<double>(drops));
      }
    }
    if (!run.rows.empty()) {  // a gap between runs
      for (auto* series : {&low, &q10, &mean, &q90, &high}) series->push_back(kGap);
      x.push_back(x.back());
    }
  }
  std::string title = "Steps of " + summary.label + " (" + summary.statFile + ")";
  return "{\"title\":" + Json(title) + ",\"x\":" + Json(x) + ",\"min\":" + Json(low) +
         ",\"q10\":" + Json(q10) + ",\"mean\":" + Json(mean) + ",\"q90\":" + Json(q90) +
         ",\"max\":" + Json(high) +
         ",\"nominal\":" + Json(summary.nominalRate ? 1e3 / *summary.nominalRate : kGap) +
         ",\"dropX\":" + Json(dropX) + ",\"dropY\":" + Json(dropY) + ",\"dropN\":" + Json(dropN) +
         "}";
}

// One run's clocks, in ms, over seconds since its first row: the time
// source against the system time, and each clock against the monotonic one
// since the first row.
std::string ClockChart(size_t index, const TimesRun& run, const ClockSummary& summary) {
  const std::vector<PlacedRow> placed = PlaceRows(run);
  std::vector<double> x, offset, system, ntp, tick;
  std::optional<int64_t> firstNtp;  // the first time source time less the monotonic clock
  const size_t size = BucketSize(placed.size());
  for (size_t start = 0; start < placed.size(); start += size) {
    const size_t end = std::min(placed.size(), start + size);
    double o = 0, s = 0, n = 0, t = 0, ntpCount = 0;
    for (size_t i = start; i < end; ++i) {
      const PlacedRow& p = placed[i];
      const PlacedRow& f = placed.front();
      const int64_t steady = p.steadyMs - f.steadyMs;
      // The time source's line starts at its first time; rows without one
      // are a gap in it.
      if (p.hasNtp) {
        if (!firstNtp) firstNtp = p.ntpMs - steady;
        o += static_cast<double>(p.ntpMs - p.systemMs);
        n += static_cast<double>(p.ntpMs - steady - *firstNtp);
        ++ntpCount;
      }
      s += static_cast<double>(p.systemMs - f.systemMs - steady);
      t += static_cast<double>(p.tickMs - f.tickMs - steady);
    }
    const double count = static_cast<double>(end - start);
    x.push_back(static_cast<double>(placed[start].steadyMs - placed.front().steadyMs) / 1000);
    offset.push_back(ntpCount > 0 ? o / ntpCount : kGap);
    system.push_back(s / count);
    ntp.push_back(ntpCount > 0 ? n / ntpCount : kGap);
    tick.push_back(t / count);
  }
  // Each jump marked on its clock's line, at the row after it.
  std::string jumps = "[";
  for (const ClockJump& j : summary.jumps) {
    double y = 0;
    const auto row = std::lower_bound(run.rows.begin(), run.rows.end(), j.line,
                                      [](const TimesRow& r, int line) { return r.line < line; });
    if (row != run.rows.end()) {
      const PlacedRow& p = placed[static_cast<size_t>(row - run.rows.begin())];
      const PlacedRow& f = placed.front();
      const int64_t steady = p.steadyMs - f.steadyMs;
      y = static_cast<double>(j.clock == "time source"   ? p.ntpMs - steady - firstNtp.value_or(0)
                              : j.clock == "system time" ? p.systemMs - f.systemMs - steady
                                                         : p.tickMs - f.tickMs - steady);
    }
    if (jumps.size() > 1) jumps += ',';
    jumps += "{\"x\":" + Json(j.atSeconds) + ",\"y\":" + Json(y) + ",\"label\":" +
             Json(TimeOfDayText(j.systemMs) + " " + j.clock + " " + (j.sizeMs > 0 ? "+" : "") +
                  Json(j.sizeMs) + " ms") +
             "}";
  }
  jumps += "]";
  const std::string title = "Clocks, run " + std::to_string(index) + " (times.csv line " +
                            std::to_string(run.headerLine) + ")";
  return "{\"title\":" + Json(title) + ",\"x\":" + Json(x) + ",\"offset\":" + Json(offset) +
         ",\"system\":" + Json(system) + ",\"ntp\":" + Json(ntp) + ",\"tick\":" + Json(tick) +
         ",\"jumps\":" + jumps + "}";
}

// Steps of a window's stamps, ms.
std::vector<double> WindowSteps(const StepOverWindow& window) {
  std::vector<double> steps;
  for (size_t i = 1; i < window.stamps.size(); ++i) {
    steps.push_back(static_cast<double>(window.stamps[i].time - window.stamps[i - 1].time) / 1e4);
  }
  return steps;
}

// A step-over file's windows to choose from (the first ones, and the one
// with the step farthest from the nominal period), that one shown first.
std::string WindowChart(const DeviceSummary& summary, const StepOverFile& file) {
  const double nominal = summary.nominalRate ? 1e3 / *summary.nominalRate : kGap;
  size_t worst = 0;
  double worstOff = -1;
  for (size_t w = 0; w < file.windows.size(); ++w) {
    for (double step : WindowSteps(file.windows[w])) {
      const double off = std::isfinite(nominal) ? std::fabs(step - nominal) : step;
      if (off > worstOff) {
        worstOff = off;
        worst = w;
      }
    }
  }
  std::vector<size_t> shown;
  for (size_t w = 0; w < file.windows.size() && shown.size() < kWindowsPerFile - 1; ++w) {
    shown.push_back(w);
  }
  if (!file.windows.empty() && worst >= shown.size()) shown.push_back(worst);
  std::string windows = "[";
  for (size_t w : shown) {
    const StepOverWindow& window = file.windows[w];
    if (windows.size() > 1) windows += ',';
    windows +=
        "{\"label\":" +
        Json("window " + std::to_string(w + 1) + ", line " + std::to_string(window.headerLine) +
             ", " + window.opened + (w == worst ? " (largest deviation)" : "")) +
        ",\"steps\":" + Json(WindowSteps(window)) + "}";
  }
  windows += "]";
  const size_t pick = std::find(shown.begin(), shown.end(), worst) - shown.begin();
  return "{\"title\":" +
         Json("Step-over windows of " + summary.label + " at " + std::to_string(file.thresholdMs) +
              " ms (" + file.fileName + ", " + std::to_string(file.windows.size()) + " windows)") +
         ",\"nominal\":" + Json(nominal) + ",\"pick\":" + std::to_string(pick) +
         ",\"windows\":" + windows + "}";
}

constexpr char kStyle[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
pre { background: #f4f4f4; padding: 0.8em; overflow-x: auto; font-size: 13px; }
.chart { max-width: 1100px; height: 320px; margin-bottom: 2em; }
h2 { margin-top: 1.5em; }
)";

// Draws every chart of DATA; animation off, so that a chart is drawn when
// the page has loaded.
constexpr char kDrawCharts[] = R"(
Chart.defaults.animation = false;
Chart.defaults.maintainAspectRatio = false;
function points(x, y) { return y.map((v, i) => ({x: x[i], y: v})); }
// The legend shows a line's colour only as a thin border, so that the colour
// on the page is mostly the line itself.
function line(label, x, y, color, extra) {
  return Object.assign({label: label, data: points(x, y), borderColor: color,
    backgroundColor: color.replace('rgb(', 'rgba(').replace(')', ',0.3)'), pointRadius: 0,
    borderWidth: 1.5, spanGaps: false}, extra || {});
}
function chart(parent, title, datasets, xTitle, yTitle) {
  const box = document.createElement('div');
  box.className = 'chart';
  const canvas = document.createElement('canvas');
  box.appendChild(canvas);
  parent.appendChild(box);
  return new Chart(canvas, {type: 'line', data: {datasets: datasets},
    options: {parsing: false, normalized: true,
      plugins: {title: {display: true, text: title}},
      scales: {x: {type: 'linear', title: {display: true, text: xTitle}},
               y: {title: {display: true, text: yTitle}}}}});
}
const devices = document.getElementById('devices');
for (const d of DATA.devices) {
  const sets = [
    line('max', d.x, d.max, 'rgb(214,39,40)'),
    line('upper 10 %', d.x, d.q90, 'rgb(255,127,14)', {fill: '+2', backgroundColor: 'rgba(255,127,14,0.15)'}),
    line('mean', d.x, d.mean, 'rgb(31,119,180)', {borderWidth: 2}),
    line('lower 10 %', d.x, d.q10, 'rgb(44,160,44)'),
    line('min', d.x, d.min, 'rgb(148,103,189)'),
    {label: 'drops', type: 'scatter', data: points(d.dropX, d.dropY), pointRadius: 4,
     pointStyle: 'triangle', borderColor: 'rgb(0,0,0)', backgroundColor: 'rgb(0,0,0)'}];
  if (d.nominal !== null) {
    sets.push(line('nominal', [d.x[0], d.x[d.x.length - 1]], [d.nominal, d.nominal],
                   'rgb(127,127,127)', {borderDash: [6, 4], borderWidth: 1}));
  }
  chart(devices, d.title, sets, 'seconds since the first row', 'step, ms');
}
const clocks = document.getElementById('clocks');
for (const c of DATA.clocks) {
  const sets = [
    line('time source - system time', c.x, c.offset, 'rgb(31,119,180)'),
    line('system time - monotonic', c.x, c.system, 'rgb(44,160,44)'),
    line('time source - monotonic', c.x, c.ntp, 'rgb(255,127,14)'),
    line('tick counter - monotonic', c.x, c.tick, 'rgb(148,103,189)'),
    {label: 'jumps', type: 'scatter', pointRadius: 6, pointStyle: 'crossRot', borderWidth: 2,
     borderColor: 'rgb(214,39,40)', backgroundColor: 'rgb(214,39,40)',
     data: c.jumps.map(j => ({x: j.x, y: j.y, label: j.label}))}];
  const ch = chart(clocks, c.title, sets, 'seconds on the monotonic clock', 'ms');
  ch.options.plugins.tooltip = {callbacks: {label: (i) => i.raw.label || (i.dataset.label + ': ' + i.formattedValue)}};
}
const windows = document.getElementById('windows');
for (const w of DATA.windows) {
  const pick = document.createElement('select');
  w.windows.forEach((o, i) => pick.add(new Option(o.label, i)));
  pick.value = w.pick;
  windows.appendChild(pick);
  const steps = (i) => w.windows[i].steps.map((v, k) => ({x: k + 1, y: v}));
  const sets = [Object.assign(line('step', [], [], 'rgb(31,119,180)'), {data: steps(w.pick), pointRadius: 3})];
  if (w.nominal !== null) {
    sets.push(line('nominal', [1, 48], [w.nominal, w.nominal], 'rgb(127,127,127)', {borderDash: [6, 4], borderWidth: 1}));
  }
  const ch = chart(windows, w.title, sets, 'step (from line to line)', 'step, ms');
  pick.onchange = () => { ch.data.datasets[0].data = steps(pick.value); ch.update(); };
}
)";

}  // namespace

std::string ReportPage(const RunFolder& folder, const RunSummary& summary,
                       const std::string& summaryText) {
  std::string clocks, devices, windows;
  for (size_t i = 0; i < folder.timesRuns.size(); ++i) {
    if (folder.timesRuns[i].rows.empty()) continue;
    if (!clocks.empty()) clocks += ',';
    clocks += ClockChart(i + 1, folder.timesRuns[i], summary.clocks[i]);
  }
  for (const DeviceSummary& d : summary.devices) {
    const DeviceFiles& files = folder.devices.at(d.key);
    if (d.rows > 0) {
      if (!devices.empty()) devices += ',';
      devices += DeviceChart(d, files);
    }
    for (const StepOverFile& file : files.stepOverFiles) {
      if (file.windows.empty()) continue;
      if (!windows.empty()) windows += ',';
      windows += WindowChart(d, file);
    }
  }
  std::string page;
  page.reserve(sizeof kChartJs + summaryText.size() + clocks.size() + devices.size() +
               windows.size() + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += Html("Tiklo run report: " + folder.dir);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<h1>";
  page += Html("Tiklo run report: " + folder.dir);
  page += "</h1>\n<pre id=\"summary\">";
  page += Html(summaryText);
  page +=
      "</pre>\n<h2>Clocks</h2>\n<div id=\"clocks\"></div>\n<h2>Frame steps</h2>\n"
      "<div id=\"devices\"></div>\n<h2>Step-over windows</h2>\n<div id=\"windows\"></div>\n"
      "<script>\n";
  page += kChartJs;
  page += "\n</script>\n<script>\nconst DATA = {\"clocks\":[" + clocks + "],\"devices\":[" +
          devices + "],\"windows\":[" + windows + "]};\n";
  page += kDrawCharts;
  page += "</script>\n</body>\n</html>\n";
  return page;
}
