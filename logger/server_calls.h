// Every call into the device server, made on a worker thread of its own
// (joined to COM in the multithreaded apartment), so that a server that
// answers late, or never, holds up neither the tick nor a stop. The logger
// hands over one job at a time and waits for it only for a bounded time; or
// it hands over the ticks themselves, which the worker then runs at their
// deadlines, making the calls without a hand-off, while the logger's thread
// watches them at no cost to the ticks.
// Everything the worker touches (the interfaces, the requests, the stamps)
// is owned jointly by it and this object, so a worker stuck in a call can be
// left behind when the logger goes; it lets go of what it holds if the call
// ever returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "logger/journal.h"
#include "platform/clock.h"

struct ServerCallLimits {
  int32_t tickWaitMs = 500;    // a tick waits this long for its poll batch
  int32_t setUpMs = 5000;      // set-up waits this long for the server's devices, in all
  int32_t closeWaitMs = 1000;  // a stop waits this long for the interfaces' release
  int32_t slowCallMs = 1000;   // a call running longer is named on the debug output
};

// The result a set-up gives when the server did not answer in time:
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
constexpr HRESULT kServerTimedOut = static_cast<HRESULT>(0x800705B4u);

// A frame source as set-up found it.
struct FoundDevice {
  std::string name;        // UTF-8, at most 127 characters
  std::string label;       // the name with ';' and control characters made '_'
  std::string kind;        // the server's type name, UTF-8
  int32_t position = 0;    // in the server's frame-source class
  double frameRate = 0;    // as the server reports it, not yet checked
  // The server answers for ICaptureTimes and says this source may carry
  // capture times (HasCaptureTimes S_OK): its stamps' `reserved` is read.
  bool captureTimes = false;
  FrameStamp newest = {};  // read by ReadNewest
};

struct ServerSetUp {
  HRESULT serverResult = S_OK;  // CoCreateInstance's result
  bool timeSource = false;      // an INtpTime is held
  bool frameHistory = false;    // an IFrameHistory is held
  bool serverEvents = false;    // an IServerEvents is held
  bool captureTimes = false;    // the server answered for ICaptureTimes (asked once, not held)
  std::vector<FoundDevice> devices;
};

// One device's part of a poll batch: what the logger asks...
struct PollRequest {
  int32_t position = 0;   // in the frame-source class
  int64_t lastFrame = 0;  // the newest frame seen; older stamps are not wanted
  int32_t capacity = 0;   // stamps asked for in the first call, at least 1
};

// What a GetFrameStamps answer said that cannot be true.
enum class StampFault { kNone, kFailed, kNegativeCount, kCountAboveCapacity, kBackwards };

// ...and what it got. When a full answer's stamps all lie above lastFrame
// + 1, the device is asked again for exactly the frames after lastFrame
// (its newest frame minus lastFrame), until the gap is closed, the server
// has no older stamps (it gives fewer than asked for), kMaxPollCapacity is
// reached or four calls were made. kBackwards is the logger's finding.
struct PollOutcome {
  StampFault fault = StampFault::kNone;
  HRESULT result = S_OK;      // of the last call
  int32_t reportedCount = 0;  // the count the faulty call reported
  int32_t capacity = 0;       // the capacity of that call
  int32_t count = 0;          // stamps usable, oldest first, at Stamps(outcome)
  int32_t offset = 0;         // where they begin among the batch's stamps
};

// The time source's answer to GetNtpTime.
struct TimeReading {
  bool read = false;      // asked for and answered
  HRESULT result = S_OK;  // not examined by the row's text
  int64_t value = 0;      // the first out value as the call left it (0 before)
  // The clocks read right after the answer, so that a row shows them side
  // by side with the time source's however late the logger collects it.
  int64_t monotonicNs = 0;
  int64_t system100ns = 0;
};

// The call the worker is in.
struct CallUnderWay {
  const char* call = "";  // "GetFrameStamps", "GetNtpTime", "EnumDevices", ...
  std::string device;     // the device's name when the call is a device's, else ""
  int32_t request = -1;   // a poll's: the request (device) it is for; else -1
  int64_t ms = 0;         // how long it has run
  std::string text;       // as the debug output names it: "GetFrameStamps for 'Cam'"
};

class ServerCalls {
 public:
  // What the worker and this object share: the worker's own part of it.
  struct Shared;

  // Stamps one call may ask for: 16 s at 1,000 fps, 512 KB.
  static constexpr int32_t kMaxPollCapacity = 16384;

  // The server's events one batch takes at most: a longer line is the
  // server's to drop.
  static constexpr int32_t kEventsCapacity = 64 * 1024;

  // Starts the worker.
  // `clock` must outlive the object and any worker it leaves behind in a call.
  // `journal` must outlive the object; only the caller's thread writes to it
  // (server_call_slow, server_call_returned).
  ServerCalls(const ServerCallLimits& limits, const Clock& clock, Journal& journal);
  // Close() if it was not called.
  ~ServerCalls();
  ServerCalls(const ServerCalls&) = delete;
  ServerCalls& operator=(const ServerCalls&) = delete;

  // Creates the server and finds the first time source of type "QVNTP" and
  // up to `maxDevices` frame sources. False when that did not end within
  // limits.setUpMs or a stop was requested (platform/stop_request.h): the
  // server is then given up (said on the debug output) and nothing of it is
  // held; no call after that.
  bool SetUp(int32_t maxDevices, ServerSetUp* result);
  // After a successful SetUp with an IFrameHistory: each device's newest
  // stamp (all zero when it has none), in the set-up's order. False as for
  // SetUp, whose limit it shares.
  bool ReadNewest(std::vector<FrameStamp>* newest);

  // One entry per device of the set-up, in its order. Written by the logger
  // only while no batch is pending.
  std::vector<PollRequest>& Requests();
  // True from StartPoll until the batch has ended (collected or not).
  bool Pending() const;
  // Hands over a batch: GetFrameStamps for every request when
  // `pollDevices`, then one GetNtpTime when `readTime`, then, with an
  // IServerEvents, one TakeEvents (which never waits). Only while no batch
  // is pending.
  void StartPoll(bool pollDevices, bool readTime);
  // Waits up to waitMs for the batch; true once it has ended and not yet
  // been collected. Meanwhile names a call that runs too long.
  bool WaitPoll(int32_t waitMs);
  // Whether the calling thread is the worker, i.e. runs the ticks itself.
  bool OnWorker() const;
  // On the worker, in a tick (StartTicks): runs a batch as StartPoll would
  // hand it over, here. False when the logger's thread took the ticks back
  // during one of its calls: the batch's answer is thrown away and neither
  // this object nor anything of the tick's may be touched any more (the
  // logger may have gone meanwhile); the tick returns at once.
  bool PollHere(bool pollDevices, bool readTime);
  // Hands the ticks to the worker: from the next interval on it waits for
  // each tick's deadline on the clock (an absolute wait) and runs `tick`
  // there, which makes its calls with PollHere: one wake-up a tick. False,
  // and nothing handed, while a batch or a call is under way or the worker
  // has not yet left ticks taken back from it.
  bool StartTicks(int64_t intervalNs, std::function<void()> tick);
  // Takes the ticks back from the worker, once it is outside a tick or in
  // one of its calls (a call then goes on, left behind, and its answer goes
  // unread): waits for a tick between two calls to end. Nothing when the
  // worker does not tick.
  void TakeTicks();
  // While the worker ticks: the caller's thread sleeps to a deadline that
  // the ticks move on with every call (the tick never wakes it), at most
  // once a second, and takes the ticks back from a call that has run
  // limits.tickWaitMs (found up to a second after that). Returns once the ticks are taken, the
  // clock reaches `untilNs`, a stop is requested, a signal cut the wait short or a wait failed (the
  // worker's or its own: the errno).
  struct Watch {
    enum Kind { kWatching, kTaken, kWaitFailed } kind = kWatching;
    int error = 0;
  };
  Watch WatchTicks(int64_t untilNs);
  // One look of that watch, for a caller that cannot sleep (a window's
  // thread): takes the ticks back as WatchTicks would, or gives kWatching
  // and, in *nextLookNs, when to look next (monotonic ns; a second on at
  // the least while calls return). `dueNs` is when this look was due (0
  // for the first): a look more than 100 ms late judges no call, since
  // the whole process may have stood still.
  Watch LookAtTicks(int64_t dueNs, int64_t* nextLookNs);

  // The ended batch, until Collected(): each request's outcome and stamps,
  // and the time source's answer.
  const PollOutcome& Outcome(size_t request) const;
  const FrameStamp* Stamps(const PollOutcome& outcome) const;
  const TimeReading& Time() const;
  // Whether the ended batch polled the devices.
  bool PolledDevices() const;
  // The server's events the ended batch took: whole lines, each ended by '\n'.
  std::string_view Events() const;
  void Collected();

  // Names, once, a call that has run longer than limits.slowCallMs
  // (server_call_slow), and each slow or stuck call that has returned since
  // the last look (server_call_returned).
  void CheckSlowCall();
  // The call under way; false when the worker is in none.
  bool CallInProgress(CallUnderWay* call) const;
  // Marks the call under way as stuck (it overran a tick's wait), so that
  // its return is said; false when it was marked already or none is under
  // way.
  bool MarkStuck(CallUnderWay* call);

  // Releases the server's interfaces and ends the worker, waiting up to
  // limits.closeWaitMs (not at all for a call already named as slow); a
  // worker still in a call is left behind (said on the debug output). No
  // call after this one.
  void Close();

 private:
  // Hands `job` over and waits for it until setUpEnd.
  bool RunSetUpJob(int job, const char* what);
  bool Wait(int32_t waitMs, bool stopRequestsEnd);
  std::shared_ptr<Shared> shared;
  Journal& journal;
  std::thread worker;
  const std::thread::id workerId;
  bool closed = false;
  std::chrono::steady_clock::time_point setUpEnd{};  // SetUp's limit, for both set-up jobs
};
