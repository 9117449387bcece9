// The running logger: device list, clocks of the period log, "times.csv" and
// the device server's interfaces it keeps. Owned by the window that runs it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "logger/clock_watch.h"
#include "logger/device.h"
#include "logger/journal.h"
#include "logger/logger_window.h"
#include "logger/server_calls.h"
#include "devices/stall_detector.h"
#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/output_file.h"

constexpr int32_t kMaxDevices = 32;

// A device's nominal frame period, 100 ns units: 1000 / rate rounded to
// whole milliseconds, an exact half going down (25 fps: 40 ms, 29.97: 33).
int64_t NominalPeriodFor(double frameRate);
// Steps a device's statistics hold without growing: a minute of frames at
// the rate rounded up (a fraction of at most 0.001 dropped), plus 64. Rates
// above 1000 fps count as 1000: a store sized for more would rarely fill and
// could claim gigabytes.
int32_t StepStoreCapacityFor(double frameRate);

// The clocks of one period row, as "times.csv" shows them.
struct PeriodRow {
  int64_t elapsedTickTotal = 0;  // tick-count ms since the first row
  int64_t steadyMs = 0;          // monotonic ms since set-up
  int64_t monotonicNs = 0;       // the monotonic clock's reading
  int64_t system100ns = 0;       // the system clock, 100 ns since 1970
  // The time source's time, when there is one and it answered GetNtpTime
  // with success while the tick waited for it.
  std::optional<FileTime> ntpTime;
  uint32_t periodMs = 0;  // the period that made this row due
  // Local time less UTC at system100ns, minutes: every time text of the row
  // shows this one zone.
  int32_t utcOffsetMin = 0;
  int64_t line = 0;  // its line in "times.csv", earlier runs' lines counted
  // Whether the row reached "times.csv": false from the first failed write
  // of that file on, which takes no more rows.
  bool rowOnDisk = true;
  // Tiklo's own stalls since set-up: how many, and their length summed, ns.
  int64_t stallsTotal = 0;
  int64_t stallNsTotal = 0;
};

// How a run ended, as the journal's stop event names it.
enum class StopKind {
  kSignal,
  kEsc,
  kEnter,
  kCloseBox,
  kDuration,
  kStdoutClosed,
  kSetUpFailed,
  kWaitFailed,  // waiting for the next tick failed
};

// "signal", "esc", "enter", "close_box", "duration", "stdout_closed",
// "set_up_failed", "wait_failed".
const char* StopKindName(StopKind kind);

struct StopReason {
  StopKind kind = StopKind::kCloseBox;
  std::string signal;  // for kSignal: its name ("SIGTERM")
  // The status the program will end with; asked once every file but the
  // journal is closed, so that a failed close counts. None: 0.
  std::function<int()> exitStatus;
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
  // `window` and `clock` must outlive the logger. The server is called on a
  // thread of the logger's own, within `limits` (logger/server_calls.h).
  LoggerState(LoggerWindow& window, const Clock& clock, const ServerCallLimits& limits = {});
  // Releases the server's interfaces if StopLogging did not.
  ~LoggerState();
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;

  // Finds the server (CLSID_DeviceServer; none: only the clocks are logged) and
  // its devices, opens "times.csv", then the journal "events.jsonl" (one that
  // cannot be opened is said on the debug output, and the run goes on without
  // it) and every device's files in the working directory, writes the journal's
  // start event, starts the timer and writes the first row. From here until
  // StopLogging every debug-output line is in the journal. Frame sources beyond
  // kMaxDevices, or giving no IFrameSource, are left out; a frame rate that is
  // not finite or is below 0.001 fps is taken as 25. A class whose enumeration
  // does not advance, or goes past 1024 devices, is cut short; a server that
  // has not answered all within limits.setUpMs is given up (ServerResult()
  // kServerTimedOut) and only the clocks are logged. Returns "" on success,
  // else the error text ("Can't open output CSV-file : <reason>", the reason
  // from OutputFile::OpenFailureReason: who holds a file in use); then no
  // other file has been opened and nothing runs. Reads "times.csv" through once,
  // to number its rows' lines.
  std::string StartLogging();
  // Stops the timer (and the ticks on the server's thread, waiting for one
  // under way unless it is in a call, which is left behind), writes the last statistics rows,
  // closes every file but the journal, releases the server (waiting for that at most
  // limits.closeWaitMs), then writes the journal's stop event with `reason`
  // and closes the journal.
  void StopLogging(const StopReason& reason = {});
  // Polls every device, then reads the tick count and writes a row once a
  // period has passed by it, so that a slow poll shows in no row's tick
  // column. The poll, and at a row the time source after it, are batches of
  // server calls, each waited for at most limits.tickWaitMs; while a batch
  // is still under way, ticks poll nothing and rows show the last stamps and
  // no time-source time (the call that holds it up is named), and its
  // stamps are fed once it has ended. Faulty answers are said on the debug
  // output and in the journal, once until they recover; so is a call that
  // overruns the wait. A tick 200 ms or more later than due (a stall of
  // Tiklo's) is journaled with the frames due in it. Allocates only when it
  // writes a row or an event (or a device's step store or the poll's stamps
  // must grow).
  void OnTick();

  // Moves the ticks onto the server's thread (logger/server_calls.h): each
  // tick is then one wake-up of that thread at its deadline, which makes the
  // server's calls itself. False without a server, or while a call is still
  // under way: the caller ticks (OnTick) as before. The caller then only
  // calls WatchTicks until it takes the ticks back or StopLogging; nothing
  // else of this object may be called meanwhile.
  bool TickOnServerThread();
  // While the server's thread ticks: watches it until `untilNs` (the clock's
  // monotonic ns), a stop request or a signal, sleeping to the deadline the
  // ticks move on, at most once a second. A call that has run
  // limits.tickWaitMs is left behind, its answer unread: the ticks are then
  // the caller's again (kTaken), and its rows go on with no time and the
  // devices not polled named, as when a batch is under way.
  ServerCalls::Watch WatchTicks(int64_t untilNs);
  // One look of that watch, for a window's thread, which cannot sleep in
  // it (ServerCalls::LookAtTicks): kTaken also once the logger has stopped.
  ServerCalls::Watch LookAtTicks(int64_t dueNs, int64_t* nextLookNs);
  // Takes the ticks back from the server's thread (as StopLogging does: a
  // tick between two calls is waited for, one in a call is left behind),
  // so that the caller may change the settings; TickOnServerThread hands
  // them over again. Nothing while the caller ticks.
  void HoldTicks();
  // Between a successful StartLogging and StopLogging.
  bool Logging() const { return timesCsv.IsOpen(); }

  // Milliseconds between rows; applies from the next tick.
  void SetPeriodMs(uint32_t periodMs);
  uint32_t PeriodMs() const { return period; }

  // Arms (threshold above 0) or disarms step-over capture on every device.
  void ArmCaptures(int32_t thresholdMs);
  // The step-over threshold chosen while capture is off, for the journal's
  // settings; ArmCaptures with a threshold above 0 sets it too.
  void SetStepThresholdMs(int32_t thresholdMs);
  // What the journal's start event names the program by: its name and the
  // project's version. Before StartLogging.
  void SetIdentity(std::string program, std::string version);
  // What the journal's start event says of the metrics server: the address
  // asked for, and where it listens (ports filled in), or, when none
  // listens, why. Before StartLogging; nothing is said without a call.
  void SetMetricsServed(std::string asked, std::vector<std::string> listening,
                        std::string error);

  // `observer` (none: null) must outlive the logger or be replaced first.
  void SetRowObserver(RowObserver* observer) { rowObserver = observer; }

  // The device list, in the server's order.
  const std::vector<Device>& Devices() const { return devices; }
  // Why there is no device server (the runtime's result), or S_OK.
  HRESULT ServerResult() const { return serverResult; }
  // What the clocks did between the last row and the one before it (a zone
  // change, a step of the system time); none before the second row.
  const ClockChanges& LastRowChanges() const { return lastRowChanges; }

 private:
  // The tick asks each device first for at least this many stamps.
  static constexpr int32_t kPollCapacity = 16;

  // A stall of Tiklo's found at the start of a tick, written once the
  // tick's poll says what the server still delivered of it.
  struct Stall {
    bool found = false;
    int64_t startNs = 0;  // monotonic: when the tick was due
    int64_t ns = 0;
    int64_t startTime = 0;  // FILETIME of startNs and of its end
    int64_t endTime = 0;
    std::array<int64_t, kMaxDevices> delivered = {};
  };

  void TakeDevices(const ServerSetUp& found);
  void PrepareRecords();
  void WriteStart();
  JournalEvent SettingsEvent(const char* name) const;
  void JournalSettings();
  void FindStall(int64_t tickStartNs);
  void WriteStall();
  // False when the tick was taken back from the server's thread during a
  // call: the tick then returns at once.
  bool PollDevices();
  bool ReadTime(TimeReading* time, std::string* missedBecause);
  void ReportStuckCall();
  void FeedBatch();
  void TakeServerEvents(std::string_view lines);
  void ReportStampFault(Device& device, const PollOutcome& outcome, int64_t newestFrame);
  void ReportStampTimeFault(Device& device, StampTimeFault fault, const FrameStamp& stamp,
                            int64_t previousTime);
  // Feeds the new stamps; returns the frame of the first one fed, or 0.
  int64_t FeedNewStamps(Device& device, size_t index, const FrameStamp* stamps, int32_t count);
  void WriteRow(uint32_t now, int32_t delta, const TimeReading& time,
                const std::string& timeMissedBecause);
  std::string NoFrameReason(size_t index) const;
  // Writes the device's Stat row and the Latency row that goes with it;
  // `sourceMinusSystem`: the time source's reading less the system clock,
  // 100 ns, none when it gave no time.
  void FlushDeviceRows(Device& device, std::optional<int64_t> sourceMinusSystem);
  void UpdateUnknownLosses();

  LoggerWindow& window;
  const Clock& clock;

  OutputFile timesCsv;
  // Before `calls`, which writes to it.
  Journal journal;
  std::string program = "tiklo";
  std::string version;
  JournalEvent metricsServed;  // null: no metrics asked for
  int32_t thresholdMs = 10;
  bool checkStep = false;
  JournalEvent journaledSettings;  // as the journal last said them
  int64_t rowsOnDisk = 0;
  StallDetector stallDetector;
  Stall stall;
  int64_t stallsTotal = 0;
  int64_t stallNsTotal = 0;
  // The call that holds up the batch under way, as the status names it,
  // and the first device it keeps from being polled; "" while none does.
  std::string stuckCall;
  size_t stuckFrom = 0;
  int64_t steadyStart = 0;
  uint32_t lastRowTick = 0;
  int64_t elapsedTickTotal = 0;
  int64_t timesLine = 0;  // the line of "times.csv" written last
  uint32_t period = 60000;
  const ServerCallLimits limits;
  // None without a server, and from tear-down on.
  std::unique_ptr<ServerCalls> calls;
  bool timeSource = false;    // the server gave an INtpTime
  bool frameHistory = false;  // the server gave an IFrameHistory
  bool serverEvents = false;  // the server gave an IServerEvents
  bool timeLate = false;      // the last row's time source did not answer in time
  HRESULT serverResult = S_OK;
  std::vector<Device> devices;  // at most kMaxDevices
  RowObserver* rowObserver = nullptr;
  ClockWatch clockWatch;
  ClockChanges lastRowChanges;
  // One for every device's rows, which are computed one at a time.
  StepScratch scratch;
};

// The timer handler's guard: runs logger.OnTick() unless a tick is already
// running in this process (a timer event dispatched from inside a tick).
void RunGuardedTick(LoggerState& logger);
