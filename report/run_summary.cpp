#include "report/run_summary.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "analysis/device_file.h"
#include "logger/time_text.h"

namespace {

// The journal's run of each "times.csv" run (null where it has none): in
// order when both hold as many runs, else the start nearest before the
// run's first row (within a minute, the logger's set-up). Journal runs
// that match none are named in *problems.
std::vector<const JournalRun*> MatchJournal(const RunJournal& journal,
                                            const std::vector<TimesHeader>& runs,
                                            std::vector<std::string>* problems) {
  std::vector<const JournalRun*> matched(runs.size(), nullptr);
  if (journal.runs.size() == runs.size()) {
    for (size_t r = 0; r < runs.size(); ++r) matched[r] = &journal.runs[r];
    return matched;
  }
  std::vector<bool> used(journal.runs.size(), false);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].firstSystemMs < 0) continue;
    std::optional<size_t> best;
    int64_t bestMs = 0;
    for (size_t j = 0; j < journal.runs.size(); ++j) {
      const JournalRun& run = journal.runs[j];
      const int32_t startMs = LocalMsOfDay(run.startText, run.zone.utcOffsetMin);
      if (used[j] || startMs < 0) continue;
      const int64_t beforeMs =
          ((runs[r].firstSystemMs - startMs) % kMsPerDay + kMsPerDay + 1000) % kMsPerDay - 1000;
      if (beforeMs > 60'000 || (best && beforeMs >= bestMs)) continue;
      best = j;
      bestMs = beforeMs;
    }
    if (best) {
      used[*best] = true;
      matched[r] = &journal.runs[*best];
    }
  }
  for (size_t j = 0; j < journal.runs.size(); ++j) {
    if (!used[j]) {
      problems->push_back(std::string(kJournalFileName) + ":" +
                          std::to_string(journal.runs[j].line) +
                          ": a run that no times.csv run matches; its events left out");
    }
  }
  return matched;
}

// The journal's device of `label` or `key` in `run`; null without.
const JournalDevice* JournalDeviceOf(const JournalRun& run, const std::string& label,
                                     const std::string& key) {
  for (const JournalDevice& d : run.devices) {
    if (d.label == label || (!key.empty() && d.key == key)) return &d;
  }
  return nullptr;
}

}  // namespace

RunReport ReadRunFiles(const std::string& dir, const RunFiles& files, const GivenRates& rates) {
  RunReport report;
  RunFolder& folder = report.folder;
  RunSummary& summary = report.summary;
  folder.dir = dir;
  const std::vector<std::string> names = files.Names(&folder.problems);
  std::map<std::string, std::vector<std::string>> problems;  // by file, told in name order
  // What the quick look at "times.csv" finds wrong: its full pass tells it.
  std::vector<std::string> scratch;

  // The journal first: it tells the zone, the rates and the stalls the
  // other files are read by.
  RunJournal journal;
  if (std::binary_search(names.begin(), names.end(), std::string(kJournalFileName))) {
    journal = ReadJournal(files, kJournalFileName, &problems[kJournalFileName]);
  }
  summary.hasJournal = journal.present;

  // The runs' headers next: they name the devices.
  std::vector<RunShape> timesShapes;
  const bool hasTimes = std::binary_search(names.begin(), names.end(), std::string("times.csv"));
  const std::string timesName = "times.csv";
  if (hasTimes) {
    folder.hasTimes = true;
    timesShapes = GuessTimesShapes(*files.Open(timesName, &scratch), &folder.timesRuns);
    if (folder.timesRuns.empty()) {
      TextLine line;
      const std::unique_ptr<LineSource> look = files.Open(timesName, &scratch);
      if (!look->Next(&line) && look->Error().empty() && scratch.empty()) {
        problems[timesName].push_back(timesName + ": empty; the report has no clocks");
      }
    }
  }
  const std::vector<const JournalRun*> journals =
      MatchJournal(journal, folder.timesRuns, &problems[kJournalFileName]);
  for (size_t r = 0; r < journals.size(); ++r) {
    if (journals[r] == nullptr) continue;
    // The zone's own text for no time, where it is a time of day.
    const int32_t noTimeMs = ParseTimeText(journals[r]->zone.noTimeText);
    if (noTimeMs >= 0 || journals[r]->zone.noTimeText == kNoTimeText) {
      folder.timesRuns[r].noTimeMs = noTimeMs;
    }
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
    } else if (LatencyFileKey(name, &key)) {
      folder.devices[key].latencyFile = name;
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
    // What the journal knows of it, over its runs.
    bool lostAtStop = true;  // every run of it gave its totals at its stop
    bool inJournal = false;
    FrameLoss named;
    for (const JournalRun& run : journal.runs) {
      const JournalDevice* jd = JournalDeviceOf(run, d.label, key);
      if (jd == nullptr) continue;
      inJournal = true;
      if (jd->nominalRate && !d.rateGiven) {
        d.nominalRate = jd->nominalRate;
        d.rateFromJournal = true;
      }
      if (const auto e = run.lostByEvents.find(jd->name); e != run.lostByEvents.end()) {
        for (int c = 0; c < kLossCauses; ++c) {
          named[static_cast<LossCause>(c)] += e->second[static_cast<LossCause>(c)];
        }
      }
      if (!run.lostAtStop) {
        lostAtStop = false;
        continue;
      }
      const auto stop = run.lostAtStop->find(jd->name);
      if (stop == run.lostAtStop->end()) {
        lostAtStop = false;
        continue;
      }
      for (int c = 0; c < kLossCauses; ++c) {
        d.lost[static_cast<LossCause>(c)] += stop->second[static_cast<LossCause>(c)];
      }
    }
    if (!device.latencyFile.empty()) {
      std::vector<int64_t> breaks;
      for (const JournalRun& run : journal.runs) {
        const JournalDevice* jd = JournalDeviceOf(run, d.label, key);
        if (jd == nullptr) continue;
        if (const auto b = run.senderClockBreaks.find(jd->name); b != run.senderClockBreaks.end()) {
          breaks.insert(breaks.end(), b->second.begin(), b->second.end());
        }
      }
      d.latency.emplace().file = device.latencyFile;
      SummariseLatency(files, device.latencyFile, std::move(breaks), &*d.latency,
                       &report.charts.latency[key], &problems[device.latencyFile]);
    }
    if (!inJournal || !lostAtStop) {
      // The causes events named; the rest of the Stat file's drops unknown.
      d.lost = named;
      const int64_t told = named[LossCause::kNetwork] + named[LossCause::kHost] +
                           named[LossCause::kSender] + named[LossCause::kUnknown];
      d.lost[LossCause::kUnknown] += std::max<int64_t>(0, d.drops - told);
    }
    if (d.nominalRate) {
      stepsMs[d.label] = 1e3 / *d.nominalRate;
    } else if (d.medianStep > 0) {
      stepsMs[d.label] = d.medianStep / 1e4;
    }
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
    summary.clocks = SummariseTimes(files, timesName, std::move(timesShapes), folder.timesRuns,
                                    steps, journals, &report.charts.clocks, &problems[timesName]);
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
