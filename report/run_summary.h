// The figures of a run folder, from its readers: the run's journal first
// (run_journal.h: the logger's zone, rates, stalls and causes of lost
// frames), per "times.csv" run the clocks side by side (times_summary.h),
// per device its frame timing from its Stat file (stat_summary.h) and its
// step-over windows (step_over_summary.h). Each file is streamed: memory holds the figures,
// the lists (each kept to its first kListedAtMost entries, the rest
// counted) and the charts' points, whatever the number of rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report/kept_list.h"
#include "report/run_charts.h"
#include "report/run_folder.h"
#include "report/run_journal.h"
#include "report/stat_summary.h"
#include "report/step_over_summary.h"
#include "report/times_summary.h"

struct RunSummary {
  std::vector<ClockSummary> clocks;    // one per "times.csv" run
  std::vector<DeviceSummary> devices;  // by key
  // The folder holds the run's journal (run_journal.h). Without it the
  // causes of drops, Tiklo's stalls but those the rows show, and the
  // logger's zone but what the files show are not known.
  bool hasJournal = false;
};

// Rates the user knows, by device label or file key.
using GivenRates = std::map<std::string, double>;

// A run folder read back: its files, their figures and the page's points.
struct RunReport {
  RunFolder folder;
  RunSummary summary;
  RunCharts charts;
};

// Reads every file of Tiklo's in `dir` (not below it). A folder without
// any gives hasTimes false and no devices. Each file is streamed: a quick
// look for its runs' shapes (rows, first and last monotonic time), then one
// pass that gives every figure; "times.csv" once more when a device has no
// Stat file to tell its mean step, and a file whose faulty lines made the
// look wrong once more with the shapes the pass found.
RunReport ReadRun(const std::string& dir, const GivenRates& rates = {});
// The same, of `files`; `dir` names them in the report.
RunReport ReadRunFiles(const std::string& dir, const RunFiles& files, const GivenRates& rates = {});
