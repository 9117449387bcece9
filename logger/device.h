// One device of the device list: everything the logger keeps for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/latency_stats.h"
#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "devices/device_server.h"
#include "devices/frame_loss.h"
#include "logger/server_calls.h"

enum class StampTimeFault { kNone, kZero, kBackwards };

struct Device {
  // The 8-bit name (UTF-8), at most 127 characters, as the device's files
  // are named after it.
  std::string name;
  // The name as "times.csv" and the status text show it: ';' and control
  // characters become '_', so that a name cannot add a field or a line.
  std::string label;
  std::string kind;             // the server's type name for it
  int32_t serverIndex = 0;      // position in the server's frame-source class
  double nominalFrameRate = 0;  // frames per second, as the server reports it
  FrameStamp lastStamp = {};    // the newest stamp seen
  // The server says its stamps may carry capture times (ICaptureTimes).
  bool captureTimes = false;
  // Stamps the next poll asks for first: twice the last poll's new ones.
  int32_t pollCapacity = 16;
  // What its last answer said that cannot be true; said once until it recovers.
  StampFault stampFault = StampFault::kNone;
  // What its stamps' times say that cannot be true (a time of 0, a time
  // before the previous stamp's); said once until a stamp is right again.
  StampTimeFault stampTimeFault = StampTimeFault::kNone;
  // The server's last source_error message for it, until source_resumed.
  std::string sourceError;
  int64_t framesFed = 0;  // stamps fed since set-up
  int64_t statDrops = 0;  // the drops of the Stat rows written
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
  // Capture-to-arrival delays, for a device with capture times.
  LatencyStats latency;
  // The Latency row that went with lastRow; none without one (no capture
  // time yet, or no Stat row).
  std::optional<LatencyRow> lastLatency;
};
