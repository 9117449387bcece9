// The run report's readers on any text, read as "times.csv", as a Stat
// file, as a step-over file of one device and as the run's journal, then
// summarised: no crash, no undefined arithmetic (the sanitizers watch it),
// every problem named with its file, rows in order, every figure a number,
// the JSON always valid.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "report/run_folder.h"
#include "report/run_summary.h"
#include "report/summary_json.h"
#include "report/summary_text.h"

namespace {

void CheckMeasured(const std::optional<Measured>& m) {
  if (!m) return;
  FUZZ_CHECK(std::isfinite(m->value) && m->uncertainty >= 0 && m->seconds >= 0);
}

// JSON without its strings (a device's name may well hold "inf"): what a
// number written as text would show in.
std::string OutsideStrings(std::string_view json) {
  std::string kept;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    if (inString) {
      if (json[i] == '\\') {
        ++i;
      } else if (json[i] == '"') {
        inString = false;
      }
    } else if (json[i] == '"') {
      inString = true;
    } else {
      kept.push_back(json[i]);
    }
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parsed;
  for (const TimesRun& run : ParseTimesFile(text, "times.csv", &parsed)) {
    FUZZ_CHECK(run.cells.size() == run.rows.size() * run.deviceLabels.size());
    for (size_t i = 1; i < run.rows.size(); ++i) {
      FUZZ_CHECK(run.rows[i].steadyMs >= run.rows[i - 1].steadyMs);
    }
  }
  for (const StatRun& run : ParseStatFile(text, "Stat_Cam.csv", &parsed)) {
    FUZZ_CHECK(run.rows.size() == run.written.size());
  }

  // The same text streamed as each of the four files of one device and
  // as the journal.
  const RunReport report = ReadRunFiles("fuzz",
                                        TextFiles({{"times.csv", text},
                                                   {"Stat_Cam.csv", text},
                                                   {"Time5ms_Cam.csv", text},
                                                   {"Latency_Cam.csv", text},
                                                   {"events.jsonl", text}}),
                                        {{"Cam", 25}});
  const RunFolder& folder = report.folder;
  const RunSummary& summary = report.summary;
  for (const std::string& problem : folder.problems) {
    FUZZ_CHECK(problem.rfind("times.csv:", 0) == 0 || problem.rfind("Stat_Cam.csv:", 0) == 0 ||
               problem.rfind("Time5ms_Cam.csv:", 0) == 0 || problem.rfind("Stat_", 0) == 0 ||
               problem.rfind("Latency_Cam.csv:", 0) == 0 || problem.rfind("events.jsonl:", 0) == 0);
  }
  for (const auto& [key, runs] : report.charts.steps) {
    for (const StepRunChart& run : runs) FUZZ_CHECK(run.points.size() <= kChartPoints);
  }
  for (const auto& [key, runs] : report.charts.latency) {
    for (const LatencyRunChart& run : runs) FUZZ_CHECK(run.points.size() <= kChartPoints);
  }
  for (const std::vector<ClockPoint>& points : report.charts.clocks) {
    FUZZ_CHECK(points.size() <= kChartPoints);
  }
  for (const ClockSummary& c : summary.clocks) {
    FUZZ_CHECK(std::isfinite(c.seconds) && c.seconds >= 0);
    CheckMeasured(c.systemPpm);
    CheckMeasured(c.timeSourcePpm);
    CheckMeasured(c.tickPpm);
    for (const DeviceClock& d : c.devices) {
      CheckMeasured(d.frameClockPpm);
      for (const Silence& s : d.silences) FUZZ_CHECK(s.seconds > 0 && s.framesDue >= 0);
    }
  }
  for (const DeviceSummary& d : summary.devices) {
    FUZZ_CHECK(d.frames >= 0 && d.drops >= 0 && d.missingFrames >= 0);
    FUZZ_CHECK(std::isfinite(d.seconds) && std::isfinite(d.meanStep));
    if (d.latency) {
      const LatencySummary& l = *d.latency;
      FUZZ_CHECK(l.captured >= 0 && l.rowsWithout <= l.rows);
      FUZZ_CHECK(l.captured == 0 ||
                 (l.minMs <= l.maxMs && std::isfinite(l.minMs) && std::isfinite(l.maxMs)));
      CheckMeasured(l.driftPpm);
    }
  }
  FUZZ_CHECK(!SummaryText(folder, summary).empty());
  const std::string json = SummaryJson(folder, summary);
  const std::string numbers = OutsideStrings(json);
  FUZZ_CHECK(json.front() == '{' && numbers.find("nan") == std::string::npos &&
             numbers.find("inf") == std::string::npos);
  FUZZ_CHECK(!nlohmann::json::parse(json, nullptr, false).is_discarded());
  return 0;
}
