// A device's step-over file read back: its windows counted, and those the
// page offers picked (run_folder.h: the first ones and the one whose step
// lies farthest from the nominal period).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/run_folder.h"

struct StepOverCount {
  std::string fileName;
  int32_t thresholdMs = 0;
  size_t windows = 0;
};

// Reads `file` (its name and threshold set) of `files`: its windows
// counted and picked into *file by `nominalMs` (the device's nominal
// period; NaN when not known: the longest step is taken), the lines it
// cannot use into *problems. One pass; memory holds the windows shown.
StepOverCount SummariseStepOver(const RunFiles& files, StepOverFile* file, double nominalMs,
                                std::vector<std::string>* problems);
