// The figures of a run folder: per "times.csv" run the clocks side by side,
// per device its frame timing. Times in the files are local times of day;
// the monotonic clock places them on one time line, across midnight.
// The files are streamed: memory holds the figures, the lists below (each
// kept to its first kListedAtMost entries, the rest counted) and the
// charts' points, whatever the number of rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "report/run_charts.h"
#include "report/run_folder.h"
#include "report/stretch_fit.h"

constexpr int64_t kMsPerDay = 86'400'000;

// Entries kept of each list (jumps, zone changes and time source gaps of a
// run; silences of a device in a run; drop events of a device); those
// after are counted in its "LeftOut".
constexpr size_t kListedAtMost = 1000;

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
// off. Rows are placed one after another.
class RowPlacer {
 public:
  explicit RowPlacer(bool hasTimeSource) : hasTimeSource(hasTimeSource) {}
  PlacedRow Place(const TimesRow& row);

 private:
  bool hasTimeSource;
  bool first = true;
  PlacedRow last;
};
std::vector<PlacedRow> PlaceRows(const TimesRun& run);
// A time of day (ms) on the day that puts it nearest to `nearMs`.
int64_t PlaceNear(int32_t msOfDay, int64_t nearMs);

struct Range {
  double mean = 0;
  double min = 0;
  double max = 0;
};

// A row where a clock moved apart from the monotonic clock by more than
// kClockJumpNs since the row before (a change of the local time zone is
// not one: see ZoneChange).
struct ClockJump {
  std::string clock;     // "system time", "time source" or "tick counter"
  int line = 0;          // its row in "times.csv"
  int32_t systemMs = 0;  // the row's system time of day, as written
  double atSeconds = 0;  // on the monotonic clock, since the run's first row
  double sizeMs = 0;     // positive: the clock went ahead
};

// A row where the system time and the time source (when there is one)
// moved together by a whole number of quarter hours, their difference and
// the monotonic clock not: the logger's local time zone changed (daylight
// saving). Times after it are written in the new zone; the figures take it
// out.
struct ZoneChange {
  int line = 0;          // its first row in the new zone
  int32_t systemMs = 0;  // that row's system time of day, as written
  double atSeconds = 0;  // on the monotonic clock, since the run's first row
  int64_t sizeMs = 0;    // the new zone less the old one: +3'600'000 when clocks go forward
};

// Rows in a row where the time source gave no time (it was stale or had
// not answered yet): a gap in its line, never a jump.
struct TimeSourceGap {
  int line = 0;          // its first row in "times.csv"
  int32_t systemMs = 0;  // that row's system time of day
  double atSeconds = 0;  // on the monotonic clock, since the run's first row
  size_t rows = 0;
};

// A stretch in which a device delivered no frame while the run went on,
// from "times.csv"'s frame column: from its last frame before to its next
// frame, or to the run's last row. Longer than 3 of its mean steps (from
// its Stat file, else from its frame numbers in the run) and 2 rows.
struct Silence {
  int line = 0;           // the first "times.csv" row that showed no new frame
  int32_t fromMs = 0;     // the last frame's time of day, as written
  double atSeconds = 0;   // that time on the monotonic clock, since the run's first row
  double seconds = 0;     // to the next frame, or to the run's last row
  int64_t framesDue = 0;  // frames its mean step would have delivered meanwhile
  bool toEnd = false;     // no frame came before the run's last row
};

// One device in one "times.csv" run.
struct DeviceClock {
  std::string label;
  // Its last-frame times against the monotonic clock over the rows where
  // its frame number moved on, fitted per stretch between system time
  // jumps and zone changes, in ppm; none with too few rows to tell its
  // uncertainty.
  std::optional<Measured> frameClockPpm;
  std::vector<Silence> silences;
  size_t silencesLeftOut = 0;
  int64_t framesDue = 0;             // summed over the silences: missing frames
  double longestSilenceSeconds = 0;  // over the silences
  // The last frame's age at the run's last row, seconds; none without a frame.
  std::optional<double> lastFrameAge;
};

// One run of "times.csv". Times of day are the logger's, as written.
struct ClockSummary {
  int headerLine = 0;
  size_t rows = 0;
  double seconds = 0;  // first to last row, monotonic clock
  int32_t firstSystemMs = 0;
  int32_t lastSystemMs = 0;
  bool hasTimeSource = false;
  std::optional<Range> offsetMs;  // time source - system time, per row that has both
  std::vector<TimeSourceGap> timeSourceGaps;
  size_t timeSourceGapsLeftOut = 0;
  // Against the monotonic clock, in ppm, least squares per stretch between
  // jumps and zone changes (all stretches of one slope).
  std::optional<Measured> systemPpm;
  std::optional<Measured> timeSourcePpm;
  std::optional<Measured> tickPpm;
  std::vector<ClockJump> jumps;
  size_t jumpsLeftOut = 0;
  std::vector<ZoneChange> zoneChanges;
  size_t zoneChangesLeftOut = 0;
  std::vector<DeviceClock> devices;  // as the header lists them
};

struct StepOverCount {
  std::string fileName;
  int32_t thresholdMs = 0;
  size_t windows = 0;
};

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
  // The rate it was set to: as given (--rate), else the common rate
  // within kNominalRateTolerance of 1 / meanStep; none otherwise.
  std::optional<double> nominalRate;
  bool rateGiven = false;           // nominalRate came from the user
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
  std::vector<StepOverCount> stepOver;
};

struct RunSummary {
  std::vector<ClockSummary> clocks;    // one per "times.csv" run
  std::vector<DeviceSummary> devices;  // by key
};

// How near the mean step must be to a common rate to be named by it.
constexpr double kNominalRateTolerance = 0.0005;  // 0.05 %

// The common frame rate (film, PAL, NTSC, their multiples and low rates)
// nearest to one frame per `meanStep` (100 ns), when it is within
// kNominalRateTolerance.
std::optional<double> NominalRateFor(double meanStep);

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
