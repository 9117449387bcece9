// Conditions that fail an automated run: "drop_rate>0.1%", "offset>5ms".
// A condition fails when it holds for any run (clock figures) or any
// device (device figures); each such run or device is named. Drops are the
// device's: those the host lost (DeviceDrops) are not held against it.
#pragma once

#include <string>
#include <vector>

#include "report/run_summary.h"

struct Gate {
  std::string text;  // as given
  int figure = 0;    // index into the figures ParseGate knows
  bool greater = true;
  bool orEqual = false;
  double limit = 0;  // in the figure's unit
};

// "NAME OP VALUE[UNIT]": NAME one of drop_rate (accepts %), drops,
// missing_frames, silence (longest, s; accepts ms, s), latency_min,
// latency_median, latency_p90, latency_max (the run's delay from capture to
// arrival as the summary gives it, ms; accepts us, ms, s; a device without
// a Latency file holds none of them), sender_offset (|the sender clock's
// last offset|, ms), sender_drift (|its drift|, ppm), offset (largest
// |time source - system time|, ms; accepts us, ms, s), jumps, frame_clock
// (largest |ppm|), OP one of > >= < <=. False, with why in *error, for
// any other text.
bool ParseGate(const std::string& text, Gate* gate, std::string* error);

// What fails `gate`: one line per run or device that holds it, e.g.
// "drop_rate>0.1%: Cam A: 0.25 %"; none when it passes.
std::vector<std::string> CheckGate(const Gate& gate, const RunSummary& summary);
