#include "logger/logger_state.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/device_info.h"
#include "logger/time_text.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"

namespace {

// "times.csv": the header line, filled with the device columns text, which
// is made of an optional time-source column and one pair per device.
constexpr const char* kTimesHeaderFormat = "GetTickCount;steady;sys_time; %s\n";
constexpr const char* kNtpColumn = " NTP;";
constexpr const char* kDeviceColumnsFormat = " %s;#;";
// "times.csv": one row per period: elapsed tick total, steady ms, wall text,
// then the field text of time-source and device fields.
constexpr const char* kRowFormat = "%lld;%lld;%s;%s\n";
constexpr const char* kNtpFieldFormat = " %s;";
constexpr const char* kDeviceFieldFormat = " %s;%lld;";
// The status text: one line for the system time, one for the time source,
// one per device.
constexpr const char* kStatusSystemFormat = "0: %010d  %s  System Time";
constexpr const char* kStatusNtpFormat = "\r\n0: %010d  %s  NTP";
constexpr const char* kStatusDeviceFormat = "\r\n%d: %010lld  %s  %s";

constexpr const char* kOpenErrorText = "Can't open output CSV-file : ";

constexpr const char* kTimeSourceType = "QVNTP";
constexpr const char* kNetworkKeyType = "QVNETKEY";

// The nominal period divides by the rate, so a rate that is not finite or
// so low that the period in milliseconds overflows 32 bits gets the default.
constexpr double kMinFrameRate = 0.001;
// The poll reads at most 800 stamps a second, so a step store sized for more
// than this many frames a second would never fill.
constexpr double kMaxStoreFrameRate = 1000.0;
constexpr double kSubstituteFrameRate = 25.0;

// Device texts are at most a few hundred bytes, so one buffer suffices.
void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

template <typename Interface>
void ReleaseAndClear(Interface*& pointer) {
  // Cleared first so that nothing reaches the interface while it goes.
  Interface* held = pointer;
  pointer = nullptr;
  if (held) held->Release();
}

}  // namespace

LoggerState::LoggerState(LoggerWindow& window, const Clock& clock)
    : window(window), clock(clock) {}

LoggerState::~LoggerState() {
  ReleaseAndClear(ntpTime);
  ReleaseAndClear(frameHistory);
}

std::string LoggerState::StartLogging() {
  deviceCount = 0;
  std::string deviceColumns;

  IDeviceServer* server = nullptr;
  CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer,
                   reinterpret_cast<void**>(&server));
  if (server) {
    FindTimeSource(server);
    FindFrameSources(server, deviceColumns);
  }
  PrepareRecords();
  if (ntpTime) deviceColumns.insert(0, kNtpColumn);

  const int err = timesCsv.Open("times.csv");
  if (err != 0) {
    if (server) server->Release();
    return std::string(kOpenErrorText) + std::strerror(err);
  }
  // Not flushed here: the first row follows at once and flushes both.
  timesCsv.Print(kTimesHeaderFormat, deviceColumns.c_str());

  if (server) {
    server->QueryInterface(IID_IFrameHistory, reinterpret_cast<void**>(&frameHistory));
  }
  if (frameHistory) PrimeLastStamps();

  elapsedTickTotal = -1;
  // One period back, so that the first tick writes the first row at once.
  lastRowTick = clock.TickCountMs() - period;
  steadyStart = clock.MonotonicNs();
  window.StartTimer(kTickTimerId, kTickIntervalMs);
  OnTick();

  // The server lives on through the IFrameHistory reference.
  if (server) server->Release();
  return "";
}

void LoggerState::FindTimeSource(IDeviceServer* server) {
  DeviceInfo info;
  int32_t index = 0;
  while (server->EnumDevices(&index, kTimeSourceClass, &info) == S_OK) {
    if (!TypeNameIs(info, kTimeSourceType)) continue;
    // Only the first time source is tried, whether or not it can be had.
    IUnknown* object = nullptr;
    if (server->GetDevice(index - 1, kTimeSourceClass, &object) == S_OK && object) {
      object->QueryInterface(IID_INtpTime, reinterpret_cast<void**>(&ntpTime));
    }
    if (object) object->Release();
    return;
  }
}

void LoggerState::FindFrameSources(IDeviceServer* server, std::string& deviceColumns) {
  DeviceInfo info;
  int32_t index = 0;
  while (server->EnumDevices(&index, kFrameSourceClass, &info) == S_OK) {
    if (TypeNameIs(info, kTimeSourceType) || TypeNameIs(info, kNetworkKeyType)) continue;
    std::string name = NarrowDisplayName(info);
    if (deviceCount == kMaxDevices) {
      DebugPrintf("Frame source '%s' left out: the device list holds %d devices\n",
                  name.c_str(), kMaxDevices);
      continue;
    }
    IUnknown* object = nullptr;
    if (server->GetDevice(index - 1, kFrameSourceClass, &object) != S_OK || !object) {
      if (object) object->Release();
      continue;
    }
    IFrameSource* source = nullptr;
    object->QueryInterface(IID_IFrameSource, reinterpret_cast<void**>(&source));
    if (!source) {
      object->Release();
      continue;
    }
    double rate = 0;
    source->GetFrameRate(&rate);
    // The nominal period divides by the rate and the step store grows with it.
    if (!(rate >= kMinFrameRate && std::isfinite(rate))) {
      DebugPrintf("Frame source '%s' reports %g frames per second; taken as %g\n", name.c_str(),
                  rate, kSubstituteFrameRate);
      rate = kSubstituteFrameRate;
    }
    nominalFrameRate[deviceCount] = rate;
    serverIndex[deviceCount] = index - 1;
    AppendF(deviceColumns, kDeviceColumnsFormat, name.c_str());
    deviceNames.push_back(std::move(name));
    ++deviceCount;
    source->Release();
    object->Release();
  }
}

int64_t NominalPeriodFor(double frameRate) {
  const int32_t periodMs = static_cast<int32_t>(1000.0 / frameRate + 0.499);
  return static_cast<int64_t>(periodMs) * 10000;
}

int32_t StepStoreCapacityFor(double frameRate) {
  frameRate = std::min(frameRate, kMaxStoreFrameRate);
  return static_cast<int32_t>(frameRate + 0.999) * 60 + 64;
}

void LoggerState::PrepareRecords() {
  captures.resize(static_cast<size_t>(deviceCount));
  stats.resize(static_cast<size_t>(deviceCount));
  for (int32_t i = 0; i < deviceCount; ++i) {
    captures[i].ResetCapture(deviceNames[i], NominalPeriodFor(nominalFrameRate[i]));
    stats[i].OpenStats(deviceNames[i], StepStoreCapacityFor(nominalFrameRate[i]));
  }
}

void LoggerState::PrimeLastStamps() {
  // Frames from before set-up are neither counted nor captured: only stamps
  // above the newest one now count as new.
  for (int32_t i = 0; i < deviceCount; ++i) {
    FrameStamp newest = {};
    int32_t count = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    const HRESULT hr =
        frameHistory->GetFrameStamps(serverIndex[i], &newest, 1, &count, &spare1, &spare2);
    if (SUCCEEDED(hr) && count >= 1) lastStamp[i] = newest;
  }
}

void LoggerState::OnTick() {
  // Ticks belong between a successful set-up and tear-down.
  if (!timesCsv.IsOpen()) return;
  if (frameHistory) {
    for (size_t i = 0; i < captures.size(); ++i) PollDevice(i);
  }
  const uint32_t now = clock.TickCountMs();
  // Modulo 2^32, so the tick counter's wrap does not disturb the test.
  const int32_t delta = static_cast<int32_t>(now - lastRowTick);
  if (delta < static_cast<int32_t>(period)) return;
  WriteRow(now, delta);
}

void LoggerState::PollDevice(size_t i) {
  int32_t count = 0;
  int64_t spare1 = 0;
  int64_t spare2 = 0;
  const HRESULT hr = frameHistory->GetFrameStamps(serverIndex[i], pollBuffer, kPollCapacity,
                                                  &count, &spare1, &spare2);
  // The server is outside input: never read past what was asked for.
  if (FAILED(hr) || count <= 0) return;
  if (count > kPollCapacity) count = kPollCapacity;

  const uint64_t lastFrame = static_cast<uint64_t>(lastStamp[i].frame);
  if (static_cast<uint64_t>(pollBuffer[count - 1].frame) <= lastFrame) return;
  int32_t fresh = 1;
  while (fresh < count && static_cast<uint64_t>(pollBuffer[count - 1 - fresh].frame) > lastFrame) {
    ++fresh;
  }
  for (int32_t k = count - fresh; k < count; ++k) {
    const FrameStamp& stamp = pollBuffer[k];
    captures[i].AddStamp(stamp.frame, stamp.time, stamp.perf);
    stats[i].AddStep(stamp.frame, stamp.time);
  }
  lastStamp[i] = pollBuffer[count - 1];
}

void LoggerState::WriteRow(uint32_t now, int32_t delta) {
  const int64_t monotonicNs = clock.MonotonicNs();
  const int64_t system100ns = clock.SystemTime100ns();
  if (elapsedTickTotal < 0) {
    elapsedTickTotal = 0;
  } else {
    elapsedTickTotal += delta;
  }
  // The next row is due a period after this row, not after it fell due.
  lastRowTick = now;
  // Nearest millisecond, an exact half going down.
  const int64_t steadyMs = (monotonicNs - steadyStart + 499999) / 1000000;

  const std::string wallText = FormatWallTime(system100ns);
  std::string status;
  std::string fields;
  AppendF(status, kStatusSystemFormat, 0, wallText.c_str());
  if (ntpTime) {
    int64_t ntp = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    ntpTime->GetNtpTime(&ntp, &spare1, &spare2);
    const std::string ntpText = FormatFileTime(ntp);
    AppendF(fields, kNtpFieldFormat, ntpText.c_str());
    AppendF(status, kStatusNtpFormat, 0, ntpText.c_str());
  }
  for (int32_t i = 0; i < deviceCount; ++i) {
    const std::string deviceText = FormatFileTime(lastStamp[i].time);
    const long long frame = lastStamp[i].frame;
    AppendF(fields, kDeviceFieldFormat, deviceText.c_str(), frame);
    AppendF(status, kStatusDeviceFormat, i + 1, frame, deviceText.c_str(),
            deviceNames[i].c_str());
  }

  // Every statistics row of the period is on its way before the times.csv row.
  for (StepStats& record : stats) record.FlushRow();
  timesCsv.Print(kRowFormat, static_cast<long long>(elapsedTickTotal),
                 static_cast<long long>(steadyMs), wallText.c_str(), fields.c_str());
  timesCsv.Flush();
  window.SetStatusText(status);
}

void LoggerState::StopLogging() {
  // The timer goes first, so that no tick runs against closed files.
  window.StopTimer(kTickTimerId);
  timesCsv.Close();
  for (StepStats& record : stats) {
    record.FlushRow();
    record.CloseStats();
  }
  for (StepCapture& record : captures) record.CloseCapture();
  ReleaseAndClear(ntpTime);
  ReleaseAndClear(frameHistory);
  deviceNames.clear();
}

void LoggerState::ArmCaptures(int32_t thresholdMs) {
  for (StepCapture& record : captures) record.ArmCapture(thresholdMs);
}

void RunGuardedTick(LoggerState& logger) {
  // One flag for the process: a timer event dispatched from inside a tick
  // must not start a second one.
  static bool tickBusy = false;
  if (tickBusy) return;
  tickBusy = true;
  logger.OnTick();
  tickBusy = false;
}
