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

// A device's nominal frame period, 100 ns units: 1000 / rate rounded to
// whole milliseconds, an exact half going down (25 fps: 40 ms, 29.97: 33).
int64_t NominalPeriodFor(double frameRate);
// Steps a device's statistics hold without growing: a minute of frames at
// the rate rounded up (a fraction of at most 0.001 dropped), plus 64. Rates
// above 1000 fps count as 1000: a tick reads at most 16 stamps every 20 ms
// (800 a second), so a larger store would never fill.
int32_t StepStoreCapacityFor(double frameRate);

class LoggerState {
 public:
  // `window` and `clock` must outlive the logger.
  LoggerState(LoggerWindow& window, const Clock& clock);
  // Releases the server's interfaces if StopLogging did not.
  ~LoggerState();
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;

  // Finds the server (CLSID_DeviceServer; none: only the clocks are logged)
  // and its devices, opens every file in the working directory, starts the
  // timer and writes the first row. Frame sources beyond kMaxDevices, or
  // giving no IFrameSource, are left out; a frame rate that is not finite or
  // is below 0.001 fps is taken as 25. Returns "" on success, else the error text ("Can't
  // open output CSV-file : <reason>"); nothing runs after an error, and
  // StopLogging still closes what was opened.
  std::string StartLogging();
  // Stops the timer, writes the last statistics rows, closes every file and
  // releases the server.
  void StopLogging();
  // Polls every device and writes a row once a period has passed. Allocates
  // only when it writes a row (or a device's step store must grow).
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
  static constexpr int32_t kPollCapacity = 16;

  void FindTimeSource(IDeviceServer* server);
  // Appends each listed device's header columns to `deviceColumns`.
  void FindFrameSources(IDeviceServer* server, std::string& deviceColumns);
  void PrepareRecords();
  void PrimeLastStamps();
  void PollDevice(size_t i);
  void WriteRow(uint32_t now, int32_t delta);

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
  // Reused by every poll and never cleared, so a tick allocates nothing.
  FrameStamp pollBuffer[kPollCapacity] = {};
};

// The timer handler's guard: runs logger.OnTick() unless a tick is already
// running in this process (a timer event dispatched from inside a tick).
void RunGuardedTick(LoggerState& logger);
