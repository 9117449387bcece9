// The running logger: device list, clocks of the period log, "times.csv" and
// the device server's interfaces it keeps. Owned by the window that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "logger/device.h"
#include "logger/logger_window.h"
#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/output_file.h"

constexpr int32_t kMaxDevices = 32;

// A device's nominal frame period, 100 ns units: 1000 / rate rounded to
// whole milliseconds, an exact half going down (25 fps: 40 ms, 29.97: 33).
int64_t NominalPeriodFor(double frameRate);
// Steps a device's statistics hold without growing: a minute of frames at
// the rate rounded up (a fraction of at most 0.001 dropped), plus 64. Rates
// above 1000 fps count as 1000: a tick reads at most 256 stamps every 20 ms,
// but a store sized for more would rarely fill and could claim gigabytes.
int32_t StepStoreCapacityFor(double frameRate);

// The clocks of one period row, as "times.csv" shows them.
struct PeriodRow {
  int64_t elapsedTickTotal = 0;     // tick-count ms since the first row
  int64_t steadyMs = 0;             // monotonic ms since set-up
  int64_t monotonicNs = 0;          // the monotonic clock's reading
  int64_t system100ns = 0;          // the system clock, 100 ns since 1970
  std::optional<FileTime> ntpTime;  // the time source's time, when there is one
  uint32_t periodMs = 0;            // the period that made this row due
};

// Told of every period row once its files are written. The figures are those
// the files hold: each device's lastRow is its Stat row of this period.
class RowObserver {
 public:
  virtual void OnPeriodRow(const PeriodRow& row, const std::vector<Device>& devices) = 0;

 protected:
  ~RowObserver() = default;
};

class LoggerState {
 public:
  // `window` and `clock` must outlive the logger.
  LoggerState(LoggerWindow& window, const Clock& clock);
  // Releases the server's interfaces if StopLogging did not.
  ~LoggerState();
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;

  // Finds the server (CLSID_DeviceServer; none: only the clocks are logged)
  // and its devices, opens "times.csv" and then every device's files in the
  // working directory, starts the timer and writes the first row. Frame
  // sources beyond kMaxDevices, or giving no IFrameSource, are left out; a
  // frame rate that is not finite or is below 0.001 fps is taken as 25. A
  // class whose enumeration does not advance, or goes past 1024 devices, is
  // cut short. Returns "" on success, else the error text ("Can't open
  // output CSV-file : <reason>"); then no other file has been opened and
  // nothing runs.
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

  // `observer` (none: null) must outlive the logger or be replaced first.
  void SetRowObserver(RowObserver* observer) { rowObserver = observer; }

  // The device list, in the server's order.
  const std::vector<Device>& Devices() const { return devices; }
  // Why there is no device server (the runtime's result), or S_OK.
  HRESULT ServerResult() const { return serverResult; }

 private:
  // The tick asks for this many stamps per device...
  static constexpr int32_t kPollCapacity = 16;
  // ...and, when they are all new and frames lie between them and the last
  // stamp seen, asks again for up to this many.
  static constexpr int32_t kCatchUpCapacity = 256;

  void FindTimeSource(IDeviceServer* server);
  void FindFrameSources(IDeviceServer* server);
  void PrepareRecords();
  void PrimeLastStamps();
  void PollDevice(Device& device);
  void FeedNewStamps(Device& device, const FrameStamp* stamps, int32_t count);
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
  HRESULT serverResult = S_OK;
  std::vector<Device> devices;  // at most kMaxDevices
  RowObserver* rowObserver = nullptr;
  // Reused by every poll and never cleared, so a tick allocates nothing.
  FrameStamp pollBuffer[kCatchUpCapacity] = {};
  // One for every device's rows, which are computed one at a time.
  StepScratch scratch;
};

// The timer handler's guard: runs logger.OnTick() unless a tick is already
// running in this process (a timer event dispatched from inside a tick).
void RunGuardedTick(LoggerState& logger);
