#include "report/run_summary.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "analysis/device_file.h"

RunReport ReadRunFiles(const std::string& dir, const RunFiles& files, const GivenRates& rates) {
  RunReport report;
  RunFolder& folder = report.folder;
  RunSummary& summary = report.summary;
  folder.dir = dir;
  const std::vector<std::string> names = files.Names(&folder.problems);
  std::map<std::string, std::vector<std::string>> problems;  // by file, told in name order
  // What the quick look at "times.csv" finds wrong: its full pass tells it.
  std::vector<std::string> scratch;

  // The runs' headers first: they name the devices.
  std::vector<RunShape> timesShapes;
  const bool hasTimes = std::binary_search(names.begin(), names.end(), std::string("times.csv"));
  const std::string timesName = "times.csv";
  if (hasTimes) {
    folder.hasTimes = true;
    timesShapes = GuessTimesShapes(*files.Open(timesName, &scratch), &folder.timesRuns);
  }
  std::unordered_map<std::string, std::string> labels;  // by key
  for (const TimesHeader& run : folder.timesRuns) {
    for (const std::string& label : run.deviceLabels) labels[DeviceKey(label)] = label;
  }
  for (const std::string& name : names) {
    std::string key;
    int32_t thresholdMs = 0;
    if (StatFileKey(name, &key)) {
      folder.devices[key].statFile = name;
    } else if (StepOverFileKey(name, &thresholdMs, &key)) {
      folder.devices[key].stepOverFiles.push_back({name, thresholdMs, 0, {}, 0});
    }
  }
  // Listed all the same, with what times.csv says of them.
  std::vector<std::string> missing;
  std::set<std::string> missingKeys;
  for (const TimesHeader& run : folder.timesRuns) {
    for (const std::string& label : run.deviceLabels) {
      const std::string key = DeviceKey(label);
      if (!folder.devices[key].statFile.empty() || !missingKeys.insert(key).second) continue;
      missing.push_back(StatFileName(label) + ": missing (device \"" + label +
                        "\" in times.csv line " + std::to_string(run.headerLine) + ")");
    }
  }

  // Each device's Stat file, then its step-over files, whose windows are
  // picked by its nominal period.
  std::unordered_map<std::string, double> stepsMs;  // by label
  for (auto& [key, device] : folder.devices) {
    DeviceSummary d;
    d.key = key;
    d.label = key;
    d.statFile = device.statFile;
    if (!device.statFile.empty()) {
      SummariseStat(files, device.statFile, &d, &report.charts.steps[key],
                    &problems[device.statFile]);
      device.statRuns = d.runs;
    }
    if (const auto label = labels.find(key); label != labels.end()) d.label = label->second;
    auto given = rates.find(d.label);
    if (given == rates.end()) given = rates.find(d.key);
    if (given != rates.end()) {
      d.nominalRate = given->second;
      d.rateGiven = true;
    }
    if (d.meanStep > 0) stepsMs[d.label] = d.meanStep / 1e4;
    std::sort(
        device.stepOverFiles.begin(), device.stepOverFiles.end(),
        [](const StepOverFile& a, const StepOverFile& b) { return a.thresholdMs < b.thresholdMs; });
    const double nominalMs =
        d.nominalRate ? 1e3 / *d.nominalRate : std::numeric_limits<double>::quiet_NaN();
    for (StepOverFile& file : device.stepOverFiles) {
      d.stepOver.push_back(SummariseStepOver(files, &file, nominalMs, &problems[file.fileName]));
    }
    summary.devices.push_back(std::move(d));
  }

  // "times.csv", once its devices' mean steps are known; those without
  // one estimated in a pass of their own.
  if (hasTimes) {
    std::vector<std::vector<double>> steps;
    for (const TimesHeader& run : folder.timesRuns) {
      steps.emplace_back();
      for (const std::string& label : run.deviceLabels) {
        const auto step = stepsMs.find(label);
        steps.back().push_back(step != stepsMs.end() ? step->second : 0);
      }
    }
    summary.clocks = SummariseTimes(files, timesName, std::move(timesShapes), steps,
                                    &report.charts.clocks, &problems[timesName]);
  }
  std::unordered_map<std::string, DeviceSummary*> byLabel;
  for (DeviceSummary& d : summary.devices) byLabel[d.label] = &d;
  for (const ClockSummary& c : summary.clocks) {
    for (const DeviceClock& dc : c.devices) {
      if (const auto d = byLabel.find(dc.label); d != byLabel.end()) {
        d->second->missingFrames += dc.framesDue;
      }
    }
  }

  for (auto& [name, told] : problems) {
    folder.problems.insert(folder.problems.end(), told.begin(), told.end());
  }
  if (!folder.hasTimes && !folder.devices.empty()) {
    folder.problems.push_back("times.csv: missing; the report has no clocks");
  }
  folder.problems.insert(folder.problems.end(), missing.begin(), missing.end());
  return report;
}

RunReport ReadRun(const std::string& dir, const GivenRates& rates) {
  return ReadRunFiles(dir, FolderFiles(dir), rates);
}
