// The running logger: device list, clocks of the period log, "times.csv",
// the device server's interfaces it keeps, and one StepStats and one
// StepCapture per device. Owned by the window that runs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/step_capture.h"
#include "analysis/step_stats.h"
#include "devices/device_server.h"
#include "logger/logger_window.h"
#include "platform/clock.h"
#include "platform/output_file.h"

constexpr int32_t kMaxDevices = 32;

class LoggerState {
 public:
  // `window` and `clock` must outlive the logger.
  LoggerState(LoggerWindow& window, const Clock& clock);
  // Releases the server's interfaces if StopLogging did not.
  ~LoggerState();
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;

  // Finds the server and its devices, opens every file, starts the timer and
  // writes the first row. Returns "" on success, else the error text
  // ("Can't open output CSV-file : <reason>"); nothing runs after an error.
  std::string StartLogging();
  // Stops the timer, writes the last statistics rows, closes every file and
  // releases the server.
  void StopLogging();
  // Polls every device and writes a row once a period has passed.
  void OnTick();

  // Milliseconds between rows; applies from the next tick.
  void SetPeriodMs(uint32_t periodMs) { period = periodMs; }
  uint32_t PeriodMs() const { return period; }

  // Arms (threshold above 0) or disarms step-over capture on every device.
  void ArmCaptures(int32_t thresholdMs);

  int32_t DeviceCount() const { return deviceCount; }
  const std::vector<std::string>& DeviceNames() const { return deviceNames; }
  const std::vector<StepCapture>& Captures() const { return captures; }

 private:
  LoggerWindow& window;
  const Clock& clock;

  OutputFile timesCsv;
  int64_t steadyStart = 0;
  uint32_t lastRowTick = 0;
  int64_t elapsedTickTotal = 0;
  uint32_t period = 60000;
  IFrameHistory* frameHistory = nullptr;
  INtpTime* ntpTime = nullptr;
  double nominalFrameRate[kMaxDevices] = {};
  int32_t serverIndex[kMaxDevices] = {};
  int32_t deviceCount = 0;
  FrameStamp lastStamp[kMaxDevices] = {};
  std::vector<std::string> deviceNames;
  std::vector<StepStats> stats;
  std::vector<StepCapture> captures;
};

// The timer handler's guard: runs logger.OnTick() unless a tick is already
// running in this process (a timer event dispatched from inside a tick).
void RunGuardedTick(LoggerState& logger);
