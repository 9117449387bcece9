// The figures of a device's Stat file over all its runs: rows, frames,
// drops and the events that held them, the mean step and the rate it names,
// the worst dispersion, the quantiles' range, the longest step. Streamed:
// memory holds the figures, the drop events kept (kept_list.h) and the
// chart's points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/step_stats.h"
#include "devices/frame_loss.h"
#include "report/latency_summary.h"
#include "report/run_charts.h"
#include "report/run_folder.h"
#include "report/step_over_summary.h"

// A Stat row with drops: frames whose numbers were skipped.
struct DropEvent {
  std::string at;           // the row's local date and time, as written ("YYYY-MM-DD HH:MM:SS.mmm")
  size_t run = 0;           // of the Stat file, from 1
  int32_t row = 0;          // its row number in that run
  int32_t frames = 0;       // lost
  int64_t longestStep = 0;  // the row's longest step, 100 ns: the one that held them
};

// One device, over every run of its Stat file. Steps in 100 ns units.
struct DeviceSummary {
  std::string key;    // as in its file names
  std::string label;  // as "times.csv" names it, else the key
  std::string statFile;
  size_t runs = 0;
  size_t rows = 0;
  int64_t frames = 0;  // steps counted
  int64_t drops = 0;   // gaps in frame numbers
  // Frames due in its silences in "times.csv" (every run): kept apart
  // from drops, as nothing tells whether they were made.
  int64_t missingFrames = 0;
  double seconds = 0;   // time the rows cover
  double meanStep = 0;  // over all steps
  // The rows' mean steps' median (weighted by their steps): what a pause
  // does not bend.
  double medianStep = 0;
  // The rate it was set to: as given (--rate), else as the journal gives
  // it, else the common rate within kNominalRateTolerance of 1 /
  // medianStep; none otherwise.
  std::optional<double> nominalRate;
  bool rateGiven = false;        // nominalRate came from the user
  bool rateFromJournal = false;  // nominalRate came from the journal
  // Frames lost by cause: the journal's; without one, all unknown.
  FrameLoss lost;
  // Rows whose stamp time cannot be (0, or before the row before): their
  // frames and drops are counted, their times and steps not.
  int64_t impossibleRows = 0;
  std::optional<StepRow> worstRow;  // the largest dispersion
  std::string worstRowAt;           // its local date and time, as written
  size_t worstRun = 0;              // from 1
  // The 10 % quantiles (deviation from the row's mean) over the rows.
  int64_t lowestMin10q = 0;
  int64_t highestMin10q = 0;
  int64_t lowestMax10q = 0;
  int64_t highestMax10q = 0;
  std::vector<DropEvent> dropEvents;  // in file order
  size_t dropEventsLeftOut = 0;
  int64_t longestStep = 0;  // over all rows, 100 ns
  // Frames lost in the row holding it: a gap over lost frames counts as
  // one step, divided by the frames it spans.
  int32_t longestStepLost = 0;
  std::vector<StepOverCount> stepOver;
  // From its Latency file; none without one.
  std::optional<LatencySummary> latency;
};

// How near the mean step must be to a common rate to be named by it.
constexpr double kNominalRateTolerance = 0.0005;  // 0.05 %

// The common frame rate (film, PAL, NTSC, their multiples and low rates)
// nearest to one frame per `meanStep` (100 ns), when it is within
// kNominalRateTolerance.
std::optional<double> NominalRateFor(double meanStep);

// Reads the Stat file `name` of `files` into *d (whose key, label and file
// are set), its runs' charts into *charts and the lines it cannot use (and
// stamp times that cannot be) into *problems. Costs a quick look for the runs' rows and one pass;
// one more when faulty lines made the look wrong.
void SummariseStat(const RunFiles& files, const std::string& name, DeviceSummary* d,
                   std::vector<StepRunChart>* charts, std::vector<std::string>* problems);
