// The figures of a run folder: per "times.csv" run the clocks side by side,
// per device its frame timing. Times in the files are local times of day;
// the monotonic clock places them on one time line, across midnight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "report/run_folder.h"

constexpr int64_t kMsPerDay = 86'400'000;

// The clocks of one "times.csv" row on one time line, milliseconds.
struct PlacedRow {
  int64_t steadyMs = 0;
  int64_t tickMs = 0;
  int64_t systemMs = 0;  // from the day of the run's first row
  int64_t ntpMs = 0;     // likewise; 0 without a time from the time source
  bool hasNtp = false;   // the time source gave a time in this row
};

// Each row's time texts on the day the monotonic clock since the row
// before puts them: a clock that jumps by 12 hours or more is taken a day
// off.
std::vector<PlacedRow> PlaceRows(const TimesRun& run);
// A time of day (ms) on the day that puts it nearest to `nearMs`.
int64_t PlaceNear(int32_t msOfDay, int64_t nearMs);

struct Range {
  double mean = 0;
  double min = 0;
  double max = 0;
};

// A row where a clock moved apart from the monotonic clock by more than
// kClockJumpNs since the row before.
struct ClockJump {
  std::string clock;     // "system time", "time source" or "tick counter"
  int line = 0;          // its row in "times.csv"
  int32_t systemMs = 0;  // the row's system time of day
  double atSeconds = 0;  // on the monotonic clock, since the run's first row
  double sizeMs = 0;     // positive: the clock went ahead
};

// Rows in a row where the time source gave no time (it was stale or had
// not answered yet): a gap in its line, never a jump.
struct TimeSourceGap {
  int line = 0;          // its first row in "times.csv"
  int32_t systemMs = 0;  // that row's system time of day
  double atSeconds = 0;  // on the monotonic clock, since the run's first row
  size_t rows = 0;
};

struct FrameClockDrift {
  std::string label;
  std::optional<double> ppm;  // none with fewer than two rows of new frames
};

// One run of "times.csv".
struct ClockSummary {
  int headerLine = 0;
  size_t rows = 0;
  double seconds = 0;  // first to last row, monotonic clock
  int32_t firstSystemMs = 0;
  bool hasTimeSource = false;
  std::optional<Range> offsetMs;  // time source - system time, per row that has both
  std::vector<TimeSourceGap> timeSourceGaps;
  // Against the monotonic clock, least squares, jumps taken out.
  std::optional<double> systemPpm;
  std::optional<double> timeSourcePpm;
  std::optional<double> tickPpm;
  std::vector<ClockJump> jumps;
  // Each device's last-frame times against the monotonic clock, over the
  // rows where its frame number moved on.
  std::vector<FrameClockDrift> frameClocks;
};

struct StepOverCount {
  std::string fileName;
  int32_t thresholdMs = 0;
  size_t windows = 0;
};

// One device, over every run of its Stat file. Steps in 100 ns units.
struct DeviceSummary {
  std::string key;    // as in its file names
  std::string label;  // as "times.csv" names it, else the key
  std::string statFile;
  size_t runs = 0;
  size_t rows = 0;
  int64_t frames = 0;  // steps counted
  int64_t drops = 0;
  double seconds = 0;   // time the rows cover
  double meanStep = 0;  // over all steps
  std::optional<double> nominalRate;
  std::optional<StepRow> worstRow;  // the largest dispersion
  size_t worstRun = 0;              // from 1
  // The 10 % quantiles (deviation from the row's mean) over the rows.
  int64_t lowestMin10q = 0;
  int64_t highestMin10q = 0;
  int64_t lowestMax10q = 0;
  int64_t highestMax10q = 0;
  std::vector<StepOverCount> stepOver;
};

struct RunSummary {
  std::vector<ClockSummary> clocks;    // one per "times.csv" run
  std::vector<DeviceSummary> devices;  // by key
};

// The common frame rate (film, PAL, NTSC and their multiples) nearest to
// one frame per `meanStep` (100 ns), when it is within 1 %.
std::optional<double> NominalRateFor(double meanStep);

RunSummary SummariseRun(const RunFolder& folder);
