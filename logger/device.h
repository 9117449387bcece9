// One device of the device list: everything the logger keeps for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "devices/device_server.h"

struct Device {
  // The 8-bit name (UTF-8), at most 127 characters, as the device's files
  // are named after it.
  std::string name;
  // The name as "times.csv" and the status text show it: ';' and control
  // characters become '_', so that a name cannot add a field or a line.
  std::string label;
  int32_t serverIndex = 0;      // position in the server's frame-source class
  double nominalFrameRate = 0;  // frames per second, as the server reports it
  FrameStamp lastStamp = {};    // the newest stamp seen
  StepStats stats;
  StepCapture capture;
  // The Stat row written at the last period row; none when that row was
  // carried into the next period.
  std::optional<StepRow> lastRow;
};
