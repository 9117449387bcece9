#include "logger/logger_state.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logger/time_text.h"
#include "platform/debug_output.h"
#include "platform/printf_format.h"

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

// The nominal period divides by the rate, so a rate that is not finite or
// so low that the period in milliseconds overflows 32 bits gets the default.
constexpr double kMinFrameRate = 0.001;
// A step store sized for more than this many frames a second could claim
// gigabytes for a faulty rate; a faster source's store grows with its rows.
constexpr double kMaxStoreFrameRate = 1000.0;
constexpr double kSubstituteFrameRate = 25.0;

// Device texts are at most a few hundred bytes, so one buffer suffices.
void AppendF(std::string& out, const char* format, ...) TIKLO_PRINTF_FORMAT(2, 3);
void AppendF(std::string& out, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// A result code as the debug output names it.
std::string ResultText(HRESULT hr) {
  const char* what = "error";
  switch (hr) {
    case E_FAIL:
      what = "unspecified failure";
      break;
    case E_INVALIDARG:
      what = "invalid argument";
      break;
    case E_POINTER:
      what = "invalid pointer";
      break;
    case E_NOTIMPL:
      what = "not implemented";
      break;
    case E_OUTOFMEMORY:
      what = "out of memory";
      break;
    case E_UNEXPECTED:
      what = "unexpected failure";
      break;
    default:
      break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s (0x%08X)", what, static_cast<unsigned>(hr));
  return text;
}

}  // namespace

LoggerState::LoggerState(LoggerWindow& window, const Clock& clock, const ServerCallLimits& limits)
    : window(window), clock(clock), limits(limits) {
  // Set-up fills the list once; records never move while files are open.
  devices.reserve(kMaxDevices);
}

LoggerState::~LoggerState() = default;

std::string LoggerState::StartLogging() {
  devices.clear();
  timeSource = false;
  frameHistory = false;
  calls = std::make_unique<ServerCalls>(limits, clock);
  ServerSetUp found;
  if (!calls->SetUp(kMaxDevices, &found)) {
    calls.reset();
    found = ServerSetUp{};
    found.serverResult = kServerTimedOut;
  }
  serverResult = found.serverResult;
  TakeDevices(found);

  // "times.csv" first: a start refused because another logger runs in this
  // folder must not take that logger's Stat files or leave files of its own.
  const int err = timesCsv.Open("times.csv");
  if (err != 0) {
    // Nothing runs after a refused start, so nothing is listed to arm.
    devices.clear();
    timeSource = false;
    frameHistory = false;
    calls.reset();
    return std::string(kOpenErrorText) + std::strerror(err);
  }
  PrepareRecords();

  std::string deviceColumns;
  if (timeSource) deviceColumns = kNtpColumn;
  for (const Device& device : devices)
    AppendF(deviceColumns, kDeviceColumnsFormat, device.label.c_str());
  // Counted before the header, which a long one could write at once.
  timesLine = std::max<int64_t>(timesCsv.LinesOnDisk(), 0) + 1;
  // Not flushed here: the first row follows at once and flushes both.
  timesCsv.Print(kTimesHeaderFormat, deviceColumns.c_str());
  clockWatch = ClockWatch{};
  lastRowChanges = ClockChanges{};

  // Frames from before set-up are neither counted nor captured: only stamps
  // above the newest one now count as new.
  std::vector<FrameStamp> newest;
  if (frameHistory && calls) {
    if (calls->ReadNewest(&newest)) {
      for (size_t i = 0; i < devices.size(); ++i) devices[i].lastStamp = newest[i];
    } else {
      // Without the server, rows keep their columns and show no news.
      calls.reset();
    }
  }

  elapsedTickTotal = -1;
  // One period back, so that the first tick writes the first row at once.
  lastRowTick = clock.TickCountMs() - period;
  steadyStart = clock.MonotonicNs();
  window.StartTimer(kTickTimerId, kTickIntervalMs);
  OnTick();
  return "";
}

void LoggerState::TakeDevices(const ServerSetUp& found) {
  timeSource = found.timeSource;
  frameHistory = found.frameHistory;
  for (const FoundDevice& source : found.devices) {
    double rate = source.frameRate;
    // The nominal period divides by the rate and the step store grows with it.
    if (!(rate >= kMinFrameRate && std::isfinite(rate))) {
      DebugPrintf("Frame source '%s' reports %g frames per second; taken as %g\n",
                  source.label.c_str(), rate, kSubstituteFrameRate);
      rate = kSubstituteFrameRate;
    }
    Device& device = devices.emplace_back();
    device.name = source.name;
    device.label = source.label;
    device.serverIndex = source.position;
    device.nominalFrameRate = rate;
    device.pollCapacity = kPollCapacity;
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

void LoggerState::OnTick() {
  // Ticks belong between a successful set-up and tear-down.
  if (!timesCsv.IsOpen()) return;
  const uint32_t now = clock.TickCountMs();
  // Modulo 2^32, so the tick counter's wrap does not disturb the test.
  const int32_t delta = static_cast<int32_t>(now - lastRowTick);
  const bool rowDue = delta >= static_cast<int32_t>(period);
  TimeReading time;
  if (calls && (frameHistory || (rowDue && timeSource))) PollServer(rowDue, &time);
  if (!rowDue) return;
  WriteRow(now, delta, time);
}

void LoggerState::PollServer(bool rowDue, TimeReading* time) {
  // A batch that outlasted an earlier tick: its stamps still count, its
  // time is too old for this row.
  if (calls->WaitPoll(0)) FeedBatch();
  calls->CheckSlowCall();
  if (calls->Pending()) return;
  if (frameHistory) {
    std::vector<PollRequest>& requests = calls->Requests();
    for (size_t i = 0; i < devices.size(); ++i) {
      requests[i].lastFrame = devices[i].lastStamp.frame;
      requests[i].capacity = devices[i].pollCapacity;
    }
  }
  calls->StartPoll(rowDue && timeSource);
  if (!calls->WaitPoll(limits.tickWaitMs)) return;
  *time = calls->Time();
  FeedBatch();
}

void LoggerState::FeedBatch() {
  if (frameHistory) {
    for (size_t i = 0; i < devices.size(); ++i) {
      Device& device = devices[i];
      const PollOutcome& outcome = calls->Outcome(i);
      const FrameStamp* stamps = calls->Stamps(outcome);
      const int64_t newest = outcome.count > 0 ? stamps[outcome.count - 1].frame : 0;
      ReportStampFault(device, outcome, newest);
      const int64_t before = device.lastStamp.frame;
      if (outcome.count > 0) FeedNewStamps(device, stamps, outcome.count);
      // Twice what came new, so that a steady source is read in one call.
      const uint64_t fresh =
          static_cast<uint64_t>(device.lastStamp.frame) - static_cast<uint64_t>(before);
      device.pollCapacity = static_cast<int32_t>(
          std::clamp<uint64_t>(2 * std::min<uint64_t>(fresh, ServerCalls::kMaxPollCapacity),
                               kPollCapacity, ServerCalls::kMaxPollCapacity));
    }
  }
  calls->Collected();
}

void LoggerState::ReportStampFault(Device& device, const PollOutcome& outcome,
                                   int64_t newestFrame) {
  StampFault fault = outcome.fault;
  if (fault == StampFault::kNone && outcome.count > 0 &&
      static_cast<uint64_t>(newestFrame) < static_cast<uint64_t>(device.lastStamp.frame)) {
    fault = StampFault::kBackwards;
  }
  if (fault == device.stampFault) return;
  device.stampFault = fault;
  const char* label = device.label.c_str();
  switch (fault) {
    case StampFault::kNone:
      DebugPrintf("Device '%s': GetFrameStamps answers as expected again\n", label);
      break;
    case StampFault::kFailed:
      DebugPrintf("Device '%s': GetFrameStamps failed: %s; no stamps are read\n", label,
                  ResultText(outcome.result).c_str());
      break;
    case StampFault::kNegativeCount:
      DebugPrintf("Device '%s': GetFrameStamps gave a negative count (%d); no stamps are read\n",
                  label, outcome.reportedCount);
      break;
    case StampFault::kCountAboveCapacity:
      DebugPrintf(
          "Device '%s': GetFrameStamps gave a count of %d for a capacity of %d; only %d are "
          "read\n",
          label, outcome.reportedCount, outcome.capacity, outcome.capacity);
      break;
    case StampFault::kBackwards:
      DebugPrintf(
          "Device '%s': frame numbers went backwards (newest %lld after %lld); no frame counts "
          "until they pass %lld\n",
          label, static_cast<long long>(newestFrame),
          static_cast<long long>(device.lastStamp.frame),
          static_cast<long long>(device.lastStamp.frame));
      break;
  }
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

void LoggerState::WriteRow(uint32_t now, int32_t delta, const TimeReading& time) {
  PeriodRow row;
  if (time.read) {
    row.monotonicNs = time.monotonicNs;
    row.system100ns = time.system100ns;
  } else {
    row.monotonicNs = clock.MonotonicNs();
    row.system100ns = clock.SystemTime100ns();
  }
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
  // One offset for every value of the row, that in force at its system time,
  // as FileTimeToLocalFileTime applies the bias in force now: no row mixes
  // zones across a change.
  row.utcOffsetMin = clock.UtcOffsetMinAt(row.system100ns);
  row.line = ++timesLine;

  const std::string wallText = FormatWallTime(row.system100ns, row.utcOffsetMin);
  std::string status;
  std::string fields;
  AppendF(status, kStatusSystemFormat, 0, wallText.c_str());
  if (timeSource) {
    // A time source that did not answer in time shows the text of the value
    // 0, as one that answered without writing it would.
    if (time.read && SUCCEEDED(time.result)) row.ntpTime = FileTime{time.value};
    if (time.read == timeLate) {
      timeLate = !time.read;
      if (timeLate) {
        DebugPrintf("Time source: no time read within %d ms; rows show no time until one is\n",
                    limits.tickWaitMs);
      } else {
        DebugPrintf("Time source: read in time again\n");
      }
    }
    const std::string ntpText = FormatFileTime(FileTime{time.value}, row.utcOffsetMin);
    AppendF(fields, kNtpFieldFormat, ntpText.c_str());
    AppendF(status, kStatusNtpFormat, 0, ntpText.c_str());
  }
  int number = 0;
  for (const Device& device : devices) {
    const std::string deviceText =
        FormatFileTime(FileTime{device.lastStamp.time}, row.utcOffsetMin);
    const long long frame = device.lastStamp.frame;
    AppendF(fields, kDeviceFieldFormat, deviceText.c_str(), frame);
    AppendF(status, kStatusDeviceFormat, ++number, frame, deviceText.c_str(), device.label.c_str());
  }

  // Every statistics row of the period is written before the times.csv row.
  for (Device& device : devices) device.lastRow = device.stats.FlushRow(scratch);
  timesCsv.Print(kRowFormat, static_cast<long long>(row.elapsedTickTotal),
                 static_cast<long long>(row.steadyMs), wallText.c_str(), fields.c_str());
  row.rowOnDisk = timesCsv.Flush();
  window.SetStatusText(status);
  lastRowChanges = clockWatch.Add(row.monotonicNs, row.system100ns, row.utcOffsetMin, row.line);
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
  // Only once every file is whole: a server stuck in a call is left behind.
  if (calls) calls->Close();
  calls.reset();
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
