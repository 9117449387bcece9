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
// A server that keeps answering must not hold set-up for ever.
constexpr int32_t kMaxEnumerated = 1024;
// Frame sources beyond the device list are named one by one up to this many.
constexpr int32_t kLeftOutNamed = 3;

// The nominal period divides by the rate, so a rate that is not finite or
// so low that the period in milliseconds overflows 32 bits gets the default.
constexpr double kMinFrameRate = 0.001;
// A step store sized for more than this many frames a second could claim
// gigabytes for a faulty rate; a faster source's store grows with its rows.
constexpr double kMaxStoreFrameRate = 1000.0;
constexpr double kSubstituteFrameRate = 25.0;

// Device texts are at most a few hundred bytes, so one buffer suffices.
void AppendF(std::string& out, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void AppendF(std::string& out, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// ';' and control characters (C0, DEL and, in UTF-8, C1) become '_': a
// name must not add a field to "times.csv" or a line to either text.
std::string LabelFor(const std::string& name) {
  return ReplaceInName(name, [](char32_t code) { return code == ';' || IsControlCharacter(code); });
}

// Walks one class of the server's devices: calls `visit(info, position)`
// for each device described, until the server says there is none further,
// its index does not advance, or kMaxEnumerated devices have been described.
template <typename Visit>
void EnumerateClass(IDeviceServer* server, int32_t deviceClass, Visit visit) {
  DeviceInfo info;
  int32_t index = 0;
  for (int32_t described = 0;; ++described) {
    const int32_t before = index;
    if (server->EnumDevices(&index, deviceClass, &info) != S_OK) return;
    if (index <= before) {
      DebugPrintf(
          "Device class %d: the server's search index did not advance (%d after %d); "
          "enumeration stopped\n",
          deviceClass, index, before);
      return;
    }
    if (described == kMaxEnumerated) {
      DebugPrintf("Device class %d: more than %d devices; enumeration stopped\n", deviceClass,
                  kMaxEnumerated);
      return;
    }
    // index > before >= 0, so the position does not overflow.
    if (!visit(info, index - 1)) return;
  }
}

template <typename Interface>
void ReleaseAndClear(Interface*& pointer) {
  // Cleared first so that nothing reaches the interface while it goes.
  Interface* held = pointer;
  pointer = nullptr;
  if (held) held->Release();
}

}  // namespace

LoggerState::LoggerState(LoggerWindow& window, const Clock& clock) : window(window), clock(clock) {
  // Set-up fills the list once; records never move while files are open.
  devices.reserve(kMaxDevices);
}

LoggerState::~LoggerState() {
  ReleaseAndClear(ntpTime);
  ReleaseAndClear(frameHistory);
}

std::string LoggerState::StartLogging() {
  devices.clear();
  IDeviceServer* server = nullptr;
  serverResult = CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer,
                                  reinterpret_cast<void**>(&server));
  if (server) {
    FindTimeSource(server);
    FindFrameSources(server);
  }

  // "times.csv" first: a start refused because another logger runs in this
  // folder must not take that logger's Stat files or leave files of its own.
  const int err = timesCsv.Open("times.csv");
  if (err != 0) {
    // Nothing runs after a refused start, so nothing is listed to arm.
    devices.clear();
    ReleaseAndClear(ntpTime);
    if (server) server->Release();
    return std::string(kOpenErrorText) + std::strerror(err);
  }
  PrepareRecords();

  std::string deviceColumns;
  if (ntpTime) deviceColumns = kNtpColumn;
  for (const Device& device : devices)
    AppendF(deviceColumns, kDeviceColumnsFormat, device.label.c_str());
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
  EnumerateClass(server, kTimeSourceClass, [&](const DeviceInfo& info, int32_t position) {
    if (!TypeNameIs(info, kTimeSourceType)) return true;
    // Only the first time source is tried, whether or not it can be had.
    IUnknown* object = nullptr;
    if (server->GetDevice(position, kTimeSourceClass, &object) == S_OK && object) {
      object->QueryInterface(IID_INtpTime, reinterpret_cast<void**>(&ntpTime));
    }
    if (object) object->Release();
    return false;
  });
}

void LoggerState::FindFrameSources(IDeviceServer* server) {
  int32_t leftOut = 0;
  EnumerateClass(server, kFrameSourceClass, [&](const DeviceInfo& info, int32_t position) {
    if (TypeNameIs(info, kTimeSourceType) || TypeNameIs(info, kNetworkKeyType)) return true;
    std::string name = NarrowDisplayName(info);
    if (devices.size() == kMaxDevices) {
      if (++leftOut <= kLeftOutNamed) {
        DebugPrintf("Frame source '%s' left out: the device list holds %d devices\n",
                    LabelFor(name).c_str(), kMaxDevices);
      }
      return true;
    }
    IUnknown* object = nullptr;
    if (server->GetDevice(position, kFrameSourceClass, &object) != S_OK || !object) {
      if (object) object->Release();
      return true;
    }
    IFrameSource* source = nullptr;
    object->QueryInterface(IID_IFrameSource, reinterpret_cast<void**>(&source));
    if (!source) {
      object->Release();
      return true;
    }
    double rate = 0;
    source->GetFrameRate(&rate);
    // The nominal period divides by the rate and the step store grows with it.
    if (!(rate >= kMinFrameRate && std::isfinite(rate))) {
      DebugPrintf("Frame source '%s' reports %g frames per second; taken as %g\n",
                  LabelFor(name).c_str(), rate, kSubstituteFrameRate);
      rate = kSubstituteFrameRate;
    }
    Device& device = devices.emplace_back();
    device.label = LabelFor(name);
    device.name = std::move(name);
    device.serverIndex = position;
    device.nominalFrameRate = rate;
    source->Release();
    object->Release();
    return true;
  });
  if (leftOut > kLeftOutNamed) {
    DebugPrintf("%d more frame sources left out: the device list holds %d devices\n",
                leftOut - kLeftOutNamed, kMaxDevices);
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
  for (Device& device : devices) {
    device.capture.ResetCapture(device.name, NominalPeriodFor(device.nominalFrameRate));
    device.stats.OpenStats(device.name, StepStoreCapacityFor(device.nominalFrameRate));
  }
}

void LoggerState::PrimeLastStamps() {
  // Frames from before set-up are neither counted nor captured: only stamps
  // above the newest one now count as new.
  for (Device& device : devices) {
    FrameStamp newest = {};
    int32_t count = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    const HRESULT hr =
        frameHistory->GetFrameStamps(device.serverIndex, &newest, 1, &count, &spare1, &spare2);
    if (SUCCEEDED(hr) && count >= 1) device.lastStamp = newest;
  }
}

void LoggerState::OnTick() {
  // Ticks belong between a successful set-up and tear-down.
  if (!timesCsv.IsOpen()) return;
  if (frameHistory) {
    for (Device& device : devices) PollDevice(device);
  }
  const uint32_t now = clock.TickCountMs();
  // Modulo 2^32, so the tick counter's wrap does not disturb the test.
  const int32_t delta = static_cast<int32_t>(now - lastRowTick);
  if (delta < static_cast<int32_t>(period)) return;
  WriteRow(now, delta);
}

void LoggerState::PollDevice(Device& device) {
  int32_t count = 0;
  int64_t spare1 = 0;
  int64_t spare2 = 0;
  HRESULT hr = frameHistory->GetFrameStamps(device.serverIndex, pollBuffer, kPollCapacity, &count,
                                            &spare1, &spare2);
  // The server is outside input: never read past what was asked for.
  if (FAILED(hr) || count <= 0) return;
  if (count > kPollCapacity) count = kPollCapacity;

  // A late tick finds more new frames than one call holds. Frames the server
  // still has must not count as drops, so it is asked for more of them.
  const uint64_t lastFrame = static_cast<uint64_t>(device.lastStamp.frame);
  if (count == kPollCapacity && static_cast<uint64_t>(pollBuffer[0].frame) > lastFrame + 1) {
    int32_t more = 0;
    hr = frameHistory->GetFrameStamps(device.serverIndex, pollBuffer, kCatchUpCapacity, &more,
                                      &spare1, &spare2);
    // The first answer was overwritten: without a second one, nothing is fed.
    if (FAILED(hr) || more <= 0) return;
    count = std::min(more, kCatchUpCapacity);
  }
  FeedNewStamps(device, pollBuffer, count);
}

void LoggerState::FeedNewStamps(Device& device, const FrameStamp* stamps, int32_t count) {
  const uint64_t lastFrame = static_cast<uint64_t>(device.lastStamp.frame);
  if (static_cast<uint64_t>(stamps[count - 1].frame) <= lastFrame) return;
  int32_t fresh = 1;
  while (fresh<count&& static_cast<uint64_t>(stamps[count - 1 - fresh].frame)> lastFrame) {
    ++fresh;
  }
  for (int32_t k = count - fresh; k < count; ++k) {
    const FrameStamp& stamp = stamps[k];
    device.capture.AddStamp(stamp.frame, stamp.time, stamp.perf);
    device.stats.AddStep(stamp.frame, stamp.time);
  }
  device.lastStamp = stamps[count - 1];
}

void LoggerState::WriteRow(uint32_t now, int32_t delta) {
  PeriodRow row;
  row.monotonicNs = clock.MonotonicNs();
  row.system100ns = clock.SystemTime100ns();
  row.periodMs = period;
  if (elapsedTickTotal < 0) {
    elapsedTickTotal = 0;
  } else {
    elapsedTickTotal += delta;
  }
  row.elapsedTickTotal = elapsedTickTotal;
  // The next row is due a period after this row, not after it fell due.
  lastRowTick = now;
  // Nearest millisecond, an exact half going down.
  row.steadyMs = (row.monotonicNs - steadyStart + 499999) / 1000000;

  const std::string wallText = FormatWallTime(row.system100ns);
  std::string status;
  std::string fields;
  AppendF(status, kStatusSystemFormat, 0, wallText.c_str());
  if (ntpTime) {
    int64_t ntp = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    ntpTime->GetNtpTime(&ntp, &spare1, &spare2);
    row.ntpTime = FileTime{ntp};
    const std::string ntpText = FormatFileTime(*row.ntpTime);
    AppendF(fields, kNtpFieldFormat, ntpText.c_str());
    AppendF(status, kStatusNtpFormat, 0, ntpText.c_str());
  }
  int number = 0;
  for (const Device& device : devices) {
    const std::string deviceText = FormatFileTime(FileTime{device.lastStamp.time});
    const long long frame = device.lastStamp.frame;
    AppendF(fields, kDeviceFieldFormat, deviceText.c_str(), frame);
    AppendF(status, kStatusDeviceFormat, ++number, frame, deviceText.c_str(), device.label.c_str());
  }

  // Every statistics row of the period is written before the times.csv row.
  for (Device& device : devices) device.lastRow = device.stats.FlushRow(scratch);
  timesCsv.Print(kRowFormat, static_cast<long long>(row.elapsedTickTotal),
                 static_cast<long long>(row.steadyMs), wallText.c_str(), fields.c_str());
  timesCsv.Flush();
  window.SetStatusText(status);
  if (rowObserver) rowObserver->OnPeriodRow(row, devices);
}

void LoggerState::StopLogging() {
  // The timer goes first, so that no tick runs against closed files.
  window.StopTimer(kTickTimerId);
  timesCsv.Close();
  for (Device& device : devices) {
    device.lastRow = device.stats.FlushRow(scratch);
    device.stats.CloseStats();
  }
  for (Device& device : devices) device.capture.CloseCapture();
  ReleaseAndClear(ntpTime);
  ReleaseAndClear(frameHistory);
}

void LoggerState::ArmCaptures(int32_t thresholdMs) {
  for (Device& device : devices) device.capture.ArmCapture(thresholdMs);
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
