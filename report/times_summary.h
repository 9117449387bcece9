// The figures of "times.csv": per run the clocks side by side (offsets,
// drifts, jumps, zone changes, time source gaps) and what each device's
// column shows (its frame clock, silences, last frame's age). Times in the
// file are local times of day; the monotonic clock places them on one time
// line, across midnight. The file is streamed: memory holds the figures,
// the lists (kept_list.h) and the charts' points, whatever its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_charts.h"
#include "report/run_files.h"
#include "report/run_folder.h"
#include "report/run_journal.h"
#include "report/stretch_fit.h"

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
  // Tiklo's stalls: the journal's, else where rows came seconds later than
  // the ones before. Frames due in them are neither drops nor missing.
  std::vector<TikloStall> stalls;
  size_t stallsLeftOut = 0;
  bool hasJournal = false;          // the journal has this run
  JournalZone zone;                 // the logger's at the run's start, as the journal says
  std::vector<JournalNote> events;  // the journal's, listed at their time
  size_t eventsLeftOut = 0;
};

// Every run of "times.csv" (`name` in `files`), one ClockSummary each, and
// each run's clock chart into *charts. `shapes` and `known`: each run's
// shape and header from the quick look (GuessTimesShapes; the no-time cell
// as the journal gives it); `stepsMs`: per run, each device's frame period
// (ms) from its nominal rate or its Stat file's median step, 0 where not
// known; `journals`: per run its journal, or null (the zone changes it
// names are the only ones; its stalls are the run's). Costs one pass, one
// more when a device's step is not known (estimated from its frame
// numbers), and again when faulty lines made the shapes wrong. Lines it
// cannot use, and frame times that cannot be, go to *problems.
std::vector<ClockSummary> SummariseTimes(const RunFiles& files, const std::string& name,
                                         std::vector<RunShape> shapes,
                                         const std::vector<TimesHeader>& known,
                                         const std::vector<std::vector<double>>& stepsMs,
                                         const std::vector<const JournalRun*>& journals,
                                         std::vector<std::vector<ClockPoint>>* charts,
                                         std::vector<std::string>* problems);
