#include "logger/logger_state.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "analysis/device_file.h"
#include "logger/time_text.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/host_name.h"
#include "platform/printf_format.h"
#include "platform/process_id.h"
#include "platform/local_time.h"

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
constexpr const char* kJournalFile = "events.jsonl";
constexpr int kJournalVersion = 1;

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

// A result code as the journal writes it: "0x80004005".
std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// What kind of server the registered library is, by its file name.
const char* ServerKind(HRESULT result, const std::string& library) {
  if (FAILED(result)) return "none";
  const std::string file = library.substr(library.find_last_of("/\\") + 1);
  if (file.find("simserver") != std::string::npos) return "simulator";
  if (file.find("gstserver") != std::string::npos) return "live-media";
  return "other";
}

const char* FaultReason(StampFault fault) {
  switch (fault) {
    case StampFault::kFailed:
      return "call_failed";
    case StampFault::kNegativeCount:
    case StampFault::kCountAboveCapacity:
      return "impossible_count";
    case StampFault::kBackwards:
      return "backwards";
    case StampFault::kNone:
      break;
  }
  return "";
}

const char* TimeFaultReason(StampTimeFault fault) {
  return fault == StampTimeFault::kZero ? "stamp_time_zero" : "stamp_time_backwards";
}

}  // namespace

const char* StopKindName(StopKind kind) {
  switch (kind) {
    case StopKind::kSignal:
      return "signal";
    case StopKind::kEsc:
      return "esc";
    case StopKind::kEnter:
      return "enter";
    case StopKind::kCloseBox:
      return "close_box";
    case StopKind::kDuration:
      return "duration";
    case StopKind::kStdoutClosed:
      return "stdout_closed";
    case StopKind::kWaitFailed:
      return "wait_failed";
    case StopKind::kSetUpFailed:
      break;
  }
  return "set_up_failed";
}

LoggerState::LoggerState(LoggerWindow& window, const Clock& clock, const ServerCallLimits& limits)
    : window(window), clock(clock), journal(clock), limits(limits) {
  // Set-up fills the list once; records never move while files are open.
  devices.reserve(kMaxDevices);
}

LoggerState::~LoggerState() {
  // Before any member goes: a tick on the server's thread uses them all.
  if (calls) calls->TakeTicks();
}

std::string LoggerState::StartLogging() {
  devices.clear();
  timeSource = false;
  frameHistory = false;
  serverEvents = false;
  rowsOnDisk = 0;
  stallDetector.Forget();
  stall = Stall{};
  stallsTotal = 0;
  stallNsTotal = 0;
  stuckCall.clear();
  // What set-up says is the run's too: kept until the journal is open.
  journal.Listen();
  calls = std::make_unique<ServerCalls>(limits, clock, journal);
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
    serverEvents = false;
    calls.reset();
    journal.Close();
    return std::string(kOpenErrorText) + OutputFile::OpenFailureReason("times.csv", err);
  }
  if (const int journalErr = journal.Open(kJournalFile); journalErr != 0) {
    DebugPrintf("Can't open file '%s' with err=%d !!! (%s); the run goes on without it\n",
                kJournalFile, journalErr,
                OutputFile::OpenFailureReason(kJournalFile, journalErr).c_str());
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

  // Before the clocks of the period log are set: the first row stays at
  // steady 0.
  WriteStart();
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
  serverEvents = found.serverEvents;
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
    device.kind = source.kind;
    device.serverIndex = source.position;
    device.nominalFrameRate = rate;
    device.captureTimes = source.captureTimes;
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
    // Latency rows go with Stat rows: none without a Stat file.
    if (device.captureTimes && device.stats.IsOpen()) {
      device.latency.Enable(device.name, StepStoreCapacityFor(device.nominalFrameRate));
    }
  }
}

void LoggerState::WriteStart() {
  JournalEvent start = journal.Make("start");
  start["journal_version"] = kJournalVersion;
  start["program"] = program;
  start["version"] = version;
  start["host"] = HostName();
  start["pid"] = ProcessId();
  start["settings"] = SettingsEvent("settings")["settings"];
  journaledSettings = start["settings"];
  const int64_t now100ns = clock.SystemTime100ns();
  const int32_t offsetMin = clock.UtcOffsetMinAt(now100ns);
  // What the files show for "no time" and for a device without a frame yet
  // (both the text of FILETIME 0 at the first row's offset), so that a
  // reader anywhere tells them from a time.
  const std::string noTime = FormatFileTime(FileTime{0}, offsetMin);
  JournalEvent& zoneField = start["zone"];
  zoneField["name"] = TimeZoneName(now100ns);
  zoneField["utc_offset_min"] = offsetMin;
  zoneField["no_time_text"] = noTime;
  zoneField["no_frame_text"] = noTime;
  const std::string library = RegisteredServerLibrary(CLSID_DeviceServer);
  JournalEvent& server = start["server"];
  server["class"] = GuidToString(CLSID_DeviceServer);
  server["library"] = library;
  server["kind"] = ServerKind(serverResult, library);
  server["result"] = HexResult(serverResult);
  start["time_source"]["present"] = timeSource;
  if (!metricsServed.is_null()) start["metrics"] = metricsServed;
  JournalEvent list = JournalEvent::array();
  for (const Device& device : devices) {
    JournalEvent entry;
    entry["name"] = device.name;
    entry["label"] = device.label;
    entry["key"] = DeviceFileKey(device.name);
    entry["stat_file"] = StatFileName(device.name);
    entry["step_over_pattern"] = "Time<N>ms_" + DeviceFileKey(device.name) + ".csv";
    entry["nominal_rate"] = device.nominalFrameRate;
    entry["kind"] = device.kind;
    list.push_back(std::move(entry));
  }
  start["devices"] = std::move(list);
  journal.Start(start);
}

JournalEvent LoggerState::SettingsEvent(const char* name) const {
  JournalEvent event = journal.Make(name);
  JournalEvent& settings = event["settings"];
  settings["period_ms"] = period;
  settings["threshold_ms"] = thresholdMs;
  settings["check_step"] = checkStep;
  return event;
}

void LoggerState::JournalSettings() {
  if (!timesCsv.IsOpen()) return;
  JournalEvent event = SettingsEvent("settings_changed");
  if (event["settings"] == journaledSettings) return;
  journaledSettings = event["settings"];
  journal.Write(event);
}

void LoggerState::SetPeriodMs(uint32_t periodMs) {
  period = periodMs;
  JournalSettings();
}

void LoggerState::SetStepThresholdMs(int32_t threshold) {
  thresholdMs = threshold;
  JournalSettings();
}

void LoggerState::SetIdentity(std::string programName, std::string programVersion) {
  program = std::move(programName);
  version = std::move(programVersion);
}

void LoggerState::SetMetricsServed(std::string asked, std::vector<std::string> listening,
                                   std::string error) {
  metricsServed = JournalEvent::object();
  metricsServed["address"] = std::move(asked);
  metricsServed["listening"] = std::move(listening);
  if (!error.empty()) metricsServed["error"] = std::move(error);
}

void LoggerState::OnTick() {
  // Ticks belong between a successful set-up and tear-down.
  if (!timesCsv.IsOpen()) return;
  FindStall(clock.MonotonicNs());
  // A tick taken back during a call returns at once, touching nothing.
  if (calls && frameHistory && !PollDevices()) return;
  if (stall.found) WriteStall();
  // Read after the poll: a slow poll must not leave the row's tick count
  // behind its other clocks.
  const uint32_t now = clock.TickCountMs();
  // Modulo 2^32, so the tick counter's wrap does not disturb the test.
  const int32_t delta = static_cast<int32_t>(now - lastRowTick);
  if (delta >= static_cast<int32_t>(period)) {
    TimeReading time;
    std::string missedBecause;
    if (calls && timeSource && !ReadTime(&time, &missedBecause)) return;
    // The row's tick count goes with its other clocks, which are read after
    // the time source's answer or the wait for it: a late answer must not
    // leave the tick count behind them either.
    const uint32_t rowTick = clock.TickCountMs();
    WriteRow(rowTick, static_cast<int32_t>(rowTick - lastRowTick), time, missedBecause);
  }
  // The next tick is due an interval after this one ended.
  stallDetector.Ran(clock.MonotonicNs(), static_cast<int64_t>(kTickIntervalMs) * 1000000);
}

void LoggerState::FindStall(int64_t tickStartNs) {
  stall.found = false;
  ::Stall before;
  const bool stalledBefore = stallDetector.Last(&before);
  stallDetector.Polled(tickStartNs);
  ::Stall late;
  // A stall seen again (it overlaps the last) was said when first seen.
  if (!stallDetector.Last(&late) || (stalledBefore && late.startNs <= before.endNs)) return;
  const int64_t lateNs = late.endNs - late.startNs;
  stall.found = true;
  stall.startNs = late.startNs;
  stall.ns = lateNs;
  stall.endTime = FileTimeFromSystem(clock.SystemTime100ns()).ticks;
  stall.startTime = stall.endTime - lateNs / 100;
  stall.delivered.fill(0);
  ++stallsTotal;
  stallNsTotal += lateNs;
}

void LoggerState::WriteStall() {
  stall.found = false;
  JournalEvent event = journal.Make("tiklo_stall");
  event["start_mono_ns"] = stall.startNs;
  event["seconds"] = static_cast<double>(stall.ns) / 1e9;
  JournalEvent list = JournalEvent::array();
  for (size_t i = 0; i < devices.size(); ++i) {
    JournalEvent entry;
    entry["device"] = devices[i].name;
    entry["frames_due"] =
        std::llround(devices[i].nominalFrameRate * static_cast<double>(stall.ns) / 1e9);
    entry["delivered"] = stall.delivered[i];
    list.push_back(std::move(entry));
  }
  event["devices"] = std::move(list);
  journal.Write(event);
}

bool LoggerState::PollDevices() {
  // A batch that outlasted an earlier tick: its stamps still count.
  if (calls->WaitPoll(0)) FeedBatch();
  calls->CheckSlowCall();
  if (calls->Pending()) {
    ReportStuckCall();
    return true;
  }
  // A call left behind has returned, its answer unread.
  stuckCall.clear();
  std::vector<PollRequest>& requests = calls->Requests();
  for (size_t i = 0; i < devices.size(); ++i) {
    requests[i].lastFrame = devices[i].lastStamp.frame;
    requests[i].capacity = devices[i].pollCapacity;
  }
  if (calls->OnWorker()) {
    // Nothing of this object once the tick was taken back.
    if (!calls->PollHere(true, false)) return false;
    FeedBatch();
    return true;
  }
  calls->StartPoll(true, false);
  if (!calls->WaitPoll(limits.tickWaitMs)) {
    ReportStuckCall();
    return true;
  }
  FeedBatch();
  return true;
}

bool LoggerState::ReadTime(TimeReading* time, std::string* missedBecause) {
  // Its stamps still count; its time, if any, is too old for this row.
  if (calls->WaitPoll(0)) FeedBatch();
  if (!calls->Pending()) {
    if (calls->OnWorker()) {
      // Nothing of this object once the tick was taken back.
      if (!calls->PollHere(false, true)) return false;
      *time = calls->Time();
      FeedBatch();
      return true;
    }
    calls->StartPoll(false, true);
    if (calls->WaitPoll(limits.tickWaitMs)) {
      *time = calls->Time();
      FeedBatch();
      return true;
    }
  }
  ReportStuckCall();
  CallUnderWay call;
  // The time source's own call is its own fault; any other call is named.
  if (calls->CallInProgress(&call) && std::string_view(call.call) != "GetNtpTime") {
    *missedBecause = call.text;
  }
  return true;
}

void LoggerState::ReportStuckCall() {
  CallUnderWay call;
  if (!calls->MarkStuck(&call)) return;
  // A device's poll that does not come back keeps it and every device
  // after it in the batch from being polled; any other call keeps them all.
  stuckFrom = call.request >= 0 ? static_cast<size_t>(call.request) : 0;
  stuckCall = call.text;
  JournalEvent event =
      journal.Make("server_call_stuck", call.device.empty() ? nullptr : &call.device);
  event["call"] = call.call;
  event["ms"] = call.ms;
  JournalEvent notPolled = JournalEvent::array();
  for (size_t i = stuckFrom; i < devices.size(); ++i) notPolled.push_back(devices[i].name);
  event["not_polled"] = std::move(notPolled);
  journal.Write(event);
}

void LoggerState::FeedBatch() {
  if (frameHistory && calls->PolledDevices()) {
    for (size_t i = 0; i < devices.size(); ++i) {
      Device& device = devices[i];
      const PollOutcome& outcome = calls->Outcome(i);
      const FrameStamp* stamps = calls->Stamps(outcome);
      const int64_t newest = outcome.count > 0 ? stamps[outcome.count - 1].frame : 0;
      ReportStampFault(device, outcome, newest);
      const int64_t before = device.lastStamp.frame;
      const int64_t firstFed =
          outcome.count > 0 ? FeedNewStamps(device, i, stamps, outcome.count) : 0;
      // After a stall, frames the server no longer held (the poll asked for
      // every one since the last) were lost on this host.
      if (stall.found && before > 0 && firstFed > before + 1) {
        const int64_t frames = firstFed - before - 1;
        device.lost[LossCause::kHost] += frames;
        JournalEvent event = journal.Make("frames_lost", &device.name);
        event["cause"] = LossCauseName(LossCause::kHost);
        event["frames"] = frames;
        event["after_frame"] = before;
        journal.Write(event);
      }
      // Twice what came new, so that a steady source is read in one call.
      const uint64_t fresh =
          static_cast<uint64_t>(device.lastStamp.frame) - static_cast<uint64_t>(before);
      device.pollCapacity = static_cast<int32_t>(
          std::clamp<uint64_t>(2 * std::min<uint64_t>(fresh, ServerCalls::kMaxPollCapacity),
                               kPollCapacity, ServerCalls::kMaxPollCapacity));
    }
  }
  // The batch has ended: no call of it holds anything up any more.
  stuckCall.clear();
  if (serverEvents) TakeServerEvents(calls->Events());
  calls->Collected();
}

void LoggerState::TakeServerEvents(std::string_view lines) {
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    JournalEvent taken = JournalEvent::parse(line, nullptr, false);
    if (!taken.is_object() || !taken.contains("event") || !taken["event"].is_string()) {
      JournalEvent event = journal.Make("server_event_unreadable");
      event["line"] = std::string(line);
      journal.Write(event);
      continue;
    }
    const Device* device = nullptr;
    if (const auto at = taken.find("position"); at != taken.end() && at->is_number_integer()) {
      const int64_t position = at->get<int64_t>();
      for (const Device& candidate : devices) {
        if (candidate.serverIndex == position) device = &candidate;
      }
    }
    // The server's own mono_ns stays: it says when the server saw it.
    JournalEvent event;
    event["t"] = FormatUtcIso8601(clock.SystemTime100ns());
    event["mono_ns"] = taken.value("mono_ns", JournalEvent(clock.MonotonicNs()));
    event["event"] = taken["event"];
    if (device) event["device"] = device->name;
    for (auto field = taken.begin(); field != taken.end(); ++field) {
      const std::string& key = field.key();
      if (key == "t" || key == "mono_ns" || key == "event" || key == "device" ||
          (key == "position" && device)) {
        continue;
      }
      event[key] = field.value();
    }
    if (device) {
      Device& named = devices[static_cast<size_t>(device - devices.data())];
      const std::string& name = taken["event"].get_ref<const std::string&>();
      // The server is outside input: a field missing or of another type is
      // not read.
      const auto field = [&taken](const char* key) -> const JournalEvent& {
        static const JournalEvent none;
        const auto at = taken.find(key);
        return at == taken.end() ? none : *at;
      };
      const JournalEvent& cause = field("cause");
      const JournalEvent& frames = field("frames");
      const JournalEvent& message = field("message");
      if (name == "frames_lost" && cause.is_string() && frames.is_number_integer()) {
        const auto lossCause = LossCauseNamed(cause.get_ref<const std::string&>());
        const int64_t count = frames.get<int64_t>();
        // The unknown share is what no cause names: worked out at each row.
        if (lossCause && *lossCause != LossCause::kUnknown && count > 0) {
          named.lost[*lossCause] += count;
        }
      } else if (name == "source_error") {
        named.sourceError =
            message.is_string() ? message.get<std::string>() : std::string("source error");
      } else if (name == "source_resumed") {
        named.sourceError.clear();
      }
    }
    journal.Write(event);
  }
}

void LoggerState::ReportStampFault(Device& device, const PollOutcome& outcome,
                                   int64_t newestFrame) {
  StampFault fault = outcome.fault;
  if (fault == StampFault::kNone && outcome.count > 0 &&
      static_cast<uint64_t>(newestFrame) < static_cast<uint64_t>(device.lastStamp.frame)) {
    fault = StampFault::kBackwards;
  }
  if (fault == device.stampFault) return;
  const StampFault before = device.stampFault;
  device.stampFault = fault;
  const char* label = device.label.c_str();
  if (fault == StampFault::kNone) {
    JournalEvent event = journal.Make("device_recovered", &device.name);
    event["reason"] = FaultReason(before);
    journal.Say(std::move(event), "Device '%s': GetFrameStamps answers as expected again\n", label);
    return;
  }
  JournalEvent event = journal.Make("device_fault", &device.name);
  event["reason"] = FaultReason(fault);
  switch (fault) {
    case StampFault::kFailed:
      event["result"] = HexResult(outcome.result);
      journal.Say(std::move(event), "Device '%s': GetFrameStamps failed: %s; no stamps are read\n",
                  label, ResultText(outcome.result).c_str());
      break;
    case StampFault::kNegativeCount:
      event["count"] = outcome.reportedCount;
      journal.Say(std::move(event),
                  "Device '%s': GetFrameStamps gave a negative count (%d); no stamps are read\n",
                  label, outcome.reportedCount);
      break;
    case StampFault::kCountAboveCapacity:
      event["count"] = outcome.reportedCount;
      event["capacity"] = outcome.capacity;
      journal.Say(std::move(event),
                  "Device '%s': GetFrameStamps gave a count of %d for a capacity of %d; only %d "
                  "are read\n",
                  label, outcome.reportedCount, outcome.capacity, outcome.capacity);
      break;
    case StampFault::kBackwards:
      event["frame"] = newestFrame;
      event["after_frame"] = device.lastStamp.frame;
      journal.Say(std::move(event),
                  "Device '%s': frame numbers went backwards (newest %lld after %lld); no frame "
                  "counts until they pass %lld\n",
                  label, static_cast<long long>(newestFrame),
                  static_cast<long long>(device.lastStamp.frame),
                  static_cast<long long>(device.lastStamp.frame));
      break;
    case StampFault::kNone:
      break;
  }
}

void LoggerState::ReportStampTimeFault(Device& device, StampTimeFault fault,
                                       const FrameStamp& stamp, int64_t previousTime) {
  const StampTimeFault before = device.stampTimeFault;
  device.stampTimeFault = fault;
  const char* label = device.label.c_str();
  const long long frame = stamp.frame;
  if (fault == StampTimeFault::kNone) {
    JournalEvent event = journal.Make("device_recovered", &device.name);
    event["reason"] = TimeFaultReason(before);
    event["frame"] = stamp.frame;
    journal.Say(std::move(event), "Device '%s': stamp times are right again from frame %lld\n",
                label, frame);
    return;
  }
  JournalEvent event = journal.Make("device_fault", &device.name);
  event["reason"] = TimeFaultReason(fault);
  event["frame"] = stamp.frame;
  if (fault == StampTimeFault::kZero) {
    journal.Say(std::move(event),
                "Device '%s': frame %lld has the time 0; written as it is, said once until a "
                "stamp is right again\n",
                label, frame);
  } else {
    event["time"] = stamp.time;
    event["previous_time"] = previousTime;
    journal.Say(std::move(event),
                "Device '%s': frame %lld's time lies %lld ms before the previous stamp's; "
                "written as it is, said once until a stamp is right again\n",
                label, frame,
                // A server may give any two times: their difference can
                // pass 64 bits, in ms it cannot.
                static_cast<long long>((static_cast<__int128>(previousTime) - stamp.time) / 10000));
  }
}

int64_t LoggerState::FeedNewStamps(Device& device, size_t index, const FrameStamp* stamps,
                                   int32_t count) {
  const uint64_t lastFrame = static_cast<uint64_t>(device.lastStamp.frame);
  if (static_cast<uint64_t>(stamps[count - 1].frame) <= lastFrame) return 0;
  int32_t fresh = 1;
  while (fresh<count&& static_cast<uint64_t>(stamps[count - 1 - fresh].frame)> lastFrame) {
    ++fresh;
  }
  int64_t previousTime = device.lastStamp.time;
  for (int32_t k = count - fresh; k < count; ++k) {
    const FrameStamp& stamp = stamps[k];
    // Fed as they are (the files keep what the server gave); only said.
    StampTimeFault fault = StampTimeFault::kNone;
    if (stamp.time == 0) {
      fault = StampTimeFault::kZero;
    } else if (previousTime != 0 && stamp.time < previousTime) {
      fault = StampTimeFault::kBackwards;
    }
    if (fault != device.stampTimeFault) ReportStampTimeFault(device, fault, stamp, previousTime);
    if (stamp.time != 0) previousTime = stamp.time;
    if (stall.found && stamp.time >= stall.startTime && stamp.time <= stall.endTime) {
      ++stall.delivered[index];
    }
    device.capture.AddStamp(stamp.frame, stamp.time, stamp.perf);
    device.stats.AddStep(stamp.frame, stamp.time);
    // Only a server that said so puts capture times there.
    if (device.latency.Enabled()) device.latency.AddFrame(stamp.time, stamp.reserved);
  }
  device.framesFed += fresh;
  device.lastStamp = stamps[count - 1];
  return stamps[count - fresh].frame;
}

std::string LoggerState::NoFrameReason(size_t index) const {
  const Device& device = devices[index];
  if (!stuckCall.empty() && index >= stuckFrom)
    return "no frame: " + stuckCall + " has not returned";
  switch (device.stampFault) {
    case StampFault::kFailed:
      return "no frame: GetFrameStamps failed";
    case StampFault::kNegativeCount:
      return "no frame: GetFrameStamps gave a negative count";
    case StampFault::kBackwards:
      return "no frame: frame numbers went backwards";
    case StampFault::kCountAboveCapacity:
    case StampFault::kNone:
      break;
  }
  if (!device.sourceError.empty()) return "no frame: " + device.sourceError;
  if (device.stampTimeFault == StampTimeFault::kZero) return "stamp time 0";
  if (device.stampTimeFault == StampTimeFault::kBackwards) return "stamp times going backwards";
  return "";
}

void LoggerState::FlushDeviceRows(Device& device, std::optional<int64_t> sourceMinusSystem) {
  device.lastRow = device.stats.FlushRow(scratch);
  device.lastLatency = std::nullopt;
  if (device.lastRow) {
    device.lastLatency = device.latency.FlushRow(*device.lastRow, sourceMinusSystem, scratch);
  }
}

void LoggerState::UpdateUnknownLosses() {
  for (Device& device : devices) {
    if (device.lastRow) device.statDrops += device.lastRow->drops;
    const int64_t named = device.lost[LossCause::kNetwork] + device.lost[LossCause::kHost] +
                          device.lost[LossCause::kSender];
    device.lost[LossCause::kUnknown] = std::max<int64_t>(0, device.statDrops - named);
  }
}

void LoggerState::WriteRow(uint32_t now, int32_t delta, const TimeReading& time,
                           const std::string& timeMissedBecause) {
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
  row.stallsTotal = stallsTotal;
  row.stallNsTotal = stallNsTotal;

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
      if (!timeLate) {
        journal.Say(journal.Make("time_source_recovered"), "Time source: read in time again\n");
      } else if (timeMissedBecause.empty()) {
        journal.Say(journal.Make("time_source_stale"),
                    "Time source: no time read within %d ms; rows show no time until one is\n",
                    limits.tickWaitMs);
      } else {
        // Not the time source's fault: the call before it has not returned.
        std::string notPolled;
        for (size_t i = stuckFrom; i < devices.size(); ++i) {
          notPolled += (notPolled.empty() ? "'" : ", '") + devices[i].label + "'";
        }
        JournalEvent event = journal.Make("time_source_stale");
        event["blocked_by"] = timeMissedBecause;
        journal.Say(std::move(event),
                    "Time source: not read, since %s has not returned (devices not polled: %s); "
                    "rows show no time until one is\n",
                    timeMissedBecause.c_str(), notPolled.empty() ? "none" : notPolled.c_str());
      }
    }
    const std::string ntpText = FormatFileTime(FileTime{time.value}, row.utcOffsetMin);
    AppendF(fields, kNtpFieldFormat, ntpText.c_str());
    AppendF(status, kStatusNtpFormat, 0, ntpText.c_str());
  }
  int number = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& device = devices[i];
    const std::string deviceText =
        FormatFileTime(FileTime{device.lastStamp.time}, row.utcOffsetMin);
    const long long frame = device.lastStamp.frame;
    AppendF(fields, kDeviceFieldFormat, deviceText.c_str(), frame);
    AppendF(status, kStatusDeviceFormat, ++number, frame, deviceText.c_str(), device.label.c_str());
    // Why the line shows no frame, where the logger knows.
    const std::string reason = NoFrameReason(i);
    if (!reason.empty()) AppendF(status, "  (%s)", reason.c_str());
  }

  // Every statistics row of the period is written before the times.csv row.
  // The time source's offset from the system clock, which stamps arrivals,
  // turns each sender clock's offset into one against the time source.
  std::optional<int64_t> sourceMinusSystem;
  if (row.ntpTime && row.ntpTime->ticks != 0) {
    // The server's time may be any 64-bit value: the difference saturates.
    const __int128 difference =
        __int128{row.ntpTime->ticks} - FileTimeFromSystem(row.system100ns).ticks;
    sourceMinusSystem = static_cast<int64_t>(
        std::clamp<__int128>(difference, INT64_MIN, INT64_MAX));
  }
  for (Device& device : devices) FlushDeviceRows(device, sourceMinusSystem);
  UpdateUnknownLosses();
  timesCsv.Print(kRowFormat, static_cast<long long>(row.elapsedTickTotal),
                 static_cast<long long>(row.steadyMs), wallText.c_str(), fields.c_str());
  row.rowOnDisk = timesCsv.Flush();
  if (row.rowOnDisk) ++rowsOnDisk;
  window.SetStatusText(status);
  lastRowChanges = clockWatch.Add(row.monotonicNs, row.system100ns, row.utcOffsetMin, row.line);
  if (lastRowChanges.zone) {
    JournalEvent event = journal.Make("zone_change");
    event["before_min"] = lastRowChanges.zone->beforeMin;
    event["after_min"] = lastRowChanges.zone->afterMin;
    event["line"] = lastRowChanges.zone->line;
    journal.Write(event);
  }
  if (lastRowChanges.step) {
    JournalEvent event = journal.Make("clock_step");
    event["size_ms"] = lastRowChanges.step->sizeMs;
    event["line"] = lastRowChanges.step->line;
    journal.Write(event);
  }
  if (rowObserver) rowObserver->OnPeriodRow(row, devices);
}

bool LoggerState::TickOnServerThread() {
  if (!calls || !timesCsv.IsOpen()) return false;
  return calls->StartTicks(static_cast<int64_t>(kTickIntervalMs) * 1000000, [this] { OnTick(); });
}

ServerCalls::Watch LoggerState::WatchTicks(int64_t untilNs) {
  const ServerCalls::Watch watch = calls->WatchTicks(untilNs);
  // The tick left in its call was the server's delay, no stall of Tiklo's.
  if (watch.kind == ServerCalls::Watch::kTaken) stallDetector.Forget();
  return watch;
}

ServerCalls::Watch LoggerState::LookAtTicks(int64_t dueNs, int64_t* nextLookNs) {
  if (!calls) return ServerCalls::Watch{ServerCalls::Watch::kTaken, 0};
  const ServerCalls::Watch look = calls->LookAtTicks(dueNs, nextLookNs);
  if (look.kind == ServerCalls::Watch::kTaken) stallDetector.Forget();
  return look;
}

void LoggerState::HoldTicks() {
  if (!calls) return;
  calls->TakeTicks();
  // The next tick runs on another thread: its lateness is no stall.
  stallDetector.Forget();
}

void LoggerState::StopLogging(const StopReason& reason) {
  // The timer goes first, and the ticks come back from the server's
  // thread, so that no tick runs against closed files.
  window.StopTimer(kTickTimerId);
  if (calls) calls->TakeTicks();
  const bool running = timesCsv.IsOpen();
  timesCsv.Close();
  for (Device& device : devices) {
    // No time source is read at a stop: the last row's offset is the
    // system clock's.
    FlushDeviceRows(device, std::nullopt);
    device.stats.CloseStats();
    device.latency.Close();
  }
  UpdateUnknownLosses();
  for (Device& device : devices) device.capture.CloseCapture();
  // Only once every file but the journal is whole: a server stuck in a
  // call is left behind, and the journal says so before its stop.
  if (calls) calls->Close();
  calls.reset();
  if (running) {
    JournalEvent stop = journal.Make("stop");
    stop["reason"] = StopKindName(reason.kind);
    if (reason.kind == StopKind::kSignal) stop["signal"] = reason.signal;
    stop["seconds"] = static_cast<double>(clock.MonotonicNs() - steadyStart) / 1e9;
    stop["rows"] = rowsOnDisk;
    stop["exit_status"] = reason.exitStatus ? reason.exitStatus() : 0;
    JournalEvent list = JournalEvent::array();
    for (const Device& device : devices) {
      JournalEvent entry;
      entry["device"] = device.name;
      entry["frames"] = device.framesFed;
      entry["drops"] = device.statDrops;
      JournalEvent& lost = entry["lost"];
      for (int cause = 0; cause < kLossCauses; ++cause) {
        lost[std::string(LossCauseName(static_cast<LossCause>(cause)))] = device.lost.frames[cause];
      }
      list.push_back(std::move(entry));
    }
    stop["devices"] = std::move(list);
    journal.Write(stop);
  }
  journal.Close();
}

void LoggerState::ArmCaptures(int32_t threshold) {
  for (Device& device : devices) device.capture.ArmCapture(threshold);
  checkStep = threshold > 0;
  if (threshold > 0) thresholdMs = threshold;
  JournalSettings();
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
