// Frame-step statistics of one device: its stamps become one row per period
// (mean step, extremes, dispersion, 10 % quantiles, drops) in its Stat file
// "Stat_<name>.csv". Times and steps are 100 ns units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/quantile_select.h"
#include "platform/file_time.h"
#include "platform/output_file.h"

// The figures of one Stat row, as the file shows them. Steps are 100 ns
// units; apart from `mean`, each is relative to the mean.
struct StepRow {
  int32_t rowNumber = 0;  // 1 for a run's first row
  int32_t cnt = 0;        // steps in the row
  int32_t drops = 0;      // frames missing in the row
  int64_t frame0 = 0;     // frame number of the stamp the row begins at
  FileTime filetime0;     // that stamp's time
  int64_t mean = 0;
  int64_t minStep = 0;  // smallest step - mean
  int64_t maxStep = 0;  // largest step - mean
  int64_t disp = 0;     // standard deviation
  int64_t min10q = 0;   // lower 10 % quantile - mean
  int64_t max10q = 0;   // upper 10 % quantile - mean
};

// The row as the Stat file holds it, "\n" at the end (the file makes it CR LF).
std::string FormatStatRow(const StepRow& row);
// The figures of a row that FormatStatRow wrote, given without its "\n" (a
// "\r" before it may stay). The date and time columns are checked for form only:
// they show filetime0 in the writer's time zone. False, with *row
// untouched, for a line of another form.
bool ParseStatRow(std::string_view line, StepRow* row);
// Whether `line` (without its line end) is the header a Stat file gets at
// every open, that is at the start of every run's rows.
bool IsStatHeader(std::string_view line);

// Working memory for the quantiles of a row (analysis/quantile_select.h).
// One is enough for any number of devices, since rows are computed one at
// a time.
using StepScratch = QuantileScratch;

class StepStats {
 public:
  StepStats() = default;
  StepStats(StepStats&&) noexcept = default;
  StepStats& operator=(StepStats&&) noexcept = default;
  StepStats(const StepStats&) = delete;
  StepStats& operator=(const StepStats&) = delete;

  // Opens the Stat file and writes its header; sizes the step store to
  // `capacity` steps (a minute at the nominal rate plus a margin). A file that
  // cannot be opened is reported on the debug output and leaves the record
  // idle.
  void OpenStats(const std::string& name, int32_t capacity);
  // One new stamp, oldest first. The first stamp after OpenStats only sets
  // the starting point; each later one adds a step (the time delta divided by
  // the frame delta when frames are missing, which count as drops; drops
  // saturate at INT32_MAX). Allocates only when a row outgrows the store,
  // which then grows.
  void AddStep(int64_t frame, int64_t time);
  // The figures the current row would have if it were written now, with the
  // row number it would get; none while the record is idle or the row holds
  // 10 steps or fewer. Changes nothing. Costs the selection of the two
  // quantiles (SelectQuantiles: a pass or a few over the row's steps); the
  // mean and dispersion come from sums kept as steps arrive, except in rows
  // spread over 2^32 units or more, which take a pass more.
  std::optional<StepRow> RowFigures(StepScratch& scratch) const;
  // Writes the current row (RowFigures) to the file and flushes it, so that a
  // row written is a row kept, and starts the next row; the row goes on into
  // the next period when there is none. Returns the row written.
  std::optional<StepRow> FlushRow(StepScratch& scratch);
  // Closes the file; what the stream buffers reaches it.
  void CloseStats();
  // Whether the Stat file is open, so that its rows are written.
  bool IsOpen() const { return file.IsOpen(); }

 private:
  void GrowStore();

  OutputFile file;
  int64_t lastFrame = 0;
  int64_t lastTime = 0;
  int64_t minStep = 0;
  int64_t maxStep = 0;
  __int128 stepSum = 0;               // wide enough that no row of 64-bit steps overflows it
  unsigned __int128 stepSquares = 0;  // the steps' squares, summed modulo 2^128
  std::vector<int64_t> steps;
  int32_t drops = 0;
  int32_t cnt = 0;
  int64_t frame0 = 0;
  int64_t filetime0 = 0;
  int32_t rowNumber = 0;
};
