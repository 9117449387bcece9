// The run report's readers on any text, read as "times.csv", as a Stat
// file and as a step-over file of one device, then summarised: no crash, no
// undefined arithmetic (the sanitizers watch it), every problem named with
// its file, rows in order, every figure a number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RunFolder folder;
  folder.dir = "fuzz";
  folder.hasTimes = true;
  folder.timesRuns = ParseTimesFile(text, "times.csv", &folder.problems);
  DeviceFiles& device = folder.devices["Cam"];
  device.statFile = "Stat_Cam.csv";
  device.statRuns = ParseStatFile(text, "Stat_Cam.csv", &folder.problems);
  device.stepOverFiles.push_back({"Time5ms_Cam.csv", 5, {}});
  device.stepOverFiles[0].windows = ParseStepOverFile(text, "Time5ms_Cam.csv", &folder.problems);
  for (const std::string& problem : folder.problems) {
    FUZZ_CHECK(problem.rfind("times.csv:", 0) == 0 || problem.rfind("Stat_Cam.csv:", 0) == 0 ||
               problem.rfind("Time5ms_Cam.csv:", 0) == 0);
  }
  for (const TimesRun& run : folder.timesRuns) {
    FUZZ_CHECK(run.cells.size() == run.rows.size() * run.deviceLabels.size());
    for (size_t i = 1; i < run.rows.size(); ++i) {
      FUZZ_CHECK(run.rows[i].steadyMs >= run.rows[i - 1].steadyMs);
    }
  }
  for (const StatRun& run : folder.devices["Cam"].statRuns) {
    FUZZ_CHECK(run.rows.size() == run.written.size());
  }

  const RunSummary summary = SummariseRun(folder, {{"Cam", 25}});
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
  }
  FUZZ_CHECK(!SummaryText(folder, summary).empty());
  const std::string json = SummaryJson(folder, summary);
  FUZZ_CHECK(json.front() == '{' && json.find("nan") == std::string::npos &&
             json.find("inf") == std::string::npos);
  return 0;
}
