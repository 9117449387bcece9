// A run folder read back: "times.csv", every Stat file and every step-over
// file, with what could not be used. Devices are keyed by the name their
// files carry (blanks and characters a file name cannot hold made '_').
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/run_files.h"

struct StepOverFile {
  std::string fileName;
  int32_t thresholdMs = 0;
  std::vector<StepOverWindow> windows;
};

struct DeviceFiles {
  std::string statFile;  // "" when there is none
  std::vector<StatRun> statRuns;
  std::vector<StepOverFile> stepOverFiles;  // by threshold
};

struct RunFolder {
  std::string dir;
  bool hasTimes = false;
  std::vector<TimesRun> timesRuns;
  std::map<std::string, DeviceFiles> devices;  // by file key
  // "FILE:LINE: what" or "FILE: what", in the order found.
  std::vector<std::string> problems;
};

// The key of the files of a device that "times.csv" shows under `label`.
std::string DeviceKey(const std::string& label);

// Reads every file of Tiklo's in `dir` (not below it). A folder without any
// gives hasTimes false and no devices. Costs one pass over each file, read
// in chunks: memory holds the rows, not the files.
RunFolder ReadRunFolder(const std::string& dir);
