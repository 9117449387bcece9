// Frame-step statistics of one device: its stamps become one row per period
// (mean step, extremes, dispersion, 10 % quantiles, drops) in its Stat file
// "Stat_<name>.csv". Times and steps are 100 ns units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/output_file.h"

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
  // Writes the row when it holds more than 10 steps and starts the next one;
  // otherwise the row goes on into the next period. Does not allocate.
  void FlushRow();
  // Closes the file; what the stream buffers reaches it.
  void CloseStats();

 private:
  void GrowStore();

  OutputFile file;
  int64_t lastFrame = 0;
  int64_t lastTime = 0;
  int64_t minStep = 0;
  int64_t maxStep = 0;
  __int128 stepSum = 0;  // wide enough that no row of 64-bit steps overflows it
  std::vector<int64_t> steps;
  std::vector<int64_t> scratch;  // FlushRow's working copy, sized with steps
  int32_t drops = 0;
  int32_t cnt = 0;
  int64_t frame0 = 0;
  int64_t filetime0 = 0;
  int32_t rowNumber = 0;
};
