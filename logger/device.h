// One device of the device list: everything the logger keeps for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "devices/device_server.h"
#include "devices/frame_loss.h"
#include "logger/server_calls.h"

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
  // Stamps the next poll asks for first: twice the last poll's new ones.
  int32_t pollCapacity = 16;
  // What its last answer said that cannot be true; said once until it recovers.
  StampFault stampFault = StampFault::kNone;
  StepStats stats;
  StepCapture capture;
  // Frames lost since set-up, by cause: what the server's frames_lost
  // events and the logger's own findings name; the rest of the Stat rows'
  // drops is LossCause::kUnknown. One home for the figure: the journal,
  // the report and the metrics read it.
  FrameLoss lost;
  // The Stat row written at the last period row; none when that row was
  // carried into the next period.
  std::optional<StepRow> lastRow;
};
