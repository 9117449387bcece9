#include "logger/server_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "devices/device_info.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/printf_format.h"
#include "platform/stop_request.h"
#include "platform/utf16.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTimeSourceType = "QVNTP";
constexpr const char* kNetworkKeyType = "QVNETKEY";
// A server that keeps answering must not hold set-up for ever.
constexpr int32_t kMaxEnumerated = 1024;
// Frame sources beyond the device list are named one by one up to this many.
constexpr int32_t kLeftOutNamed = 3;
// Asking for exactly the missing frames closes a gap in one more call;
// frames arriving meanwhile may need one further. A server whose numbers
// do not add up gets no more than this.
constexpr int kMaxPollRounds = 4;
// A wait looks at the call under way and at stop requests this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// The watch over the worker's ticks looks at most this often...
constexpr int64_t kWatchLookNs = 1'000'000'000;
// ...and judges a call only from a look at most this late: a look later
// than that means the whole process stood still, the call with it.
constexpr int64_t kLookLateNs = 100'000'000;

enum class State { kIdle, kHanded, kRunning, kEnded };
enum class Job { kSetUp, kPrime, kPoll, kTicks };

int64_t MsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// The server's type name (UTF-8), up to its terminator or the field's end.
std::string NarrowTypeName(const DeviceInfo& info) {
  std::string name;
  for (size_t i = 0; i < kTypeNameUnits && info.typeName[i] != 0;) {
    char32_t code = 0;
    const size_t units = DecodeUtf16(info.typeName + i, kTypeNameUnits - i, &code);
    AppendUtf8(units == 0 ? U'_' : code, &name);
    i += units == 0 ? 1 : units;
  }
  return name;
}

// A device name's bytes at most: kMaxDeviceName characters of up to 4 bytes.
constexpr size_t kMaxNameBytes = 4 * kMaxDeviceName;

}  // namespace

struct ServerCalls::Shared {
  Shared(const ServerCallLimits& limits, const Clock& clock) : limits(limits), clock(clock) {}

  const ServerCallLimits limits;
  const Clock& clock;
  std::mutex mutex;
  // One waiter each, notified after the mutex is let go: a thread woken
  // while the notifier still holds it would only block again on it, and
  // every tick hands a batch over and back.
  std::condition_variable handed;  // the worker's: a job, or closing
  std::condition_variable ended;   // the logger's: a job ended, or the worker

  // Guarded by mutex.
  State state = State::kIdle;
  Job job = Job::kPoll;
  bool closing = false;
  bool finished = false;  // the worker holds nothing any more
  SteadyClock::time_point callStart;
  // What the call is and whose, for the journal. A set-up call's text and
  // device are copied into the buffers; a tick's call only points to its
  // format and to texts that stay put from set-up on, so that marking it
  // neither formats nor copies.
  const char* callName = "";
  const char* callFormat = nullptr;             // a tick's call: its text, %s its label
  const std::string* callLabel = nullptr;       // a tick's call: the %s
  const std::string* callDeviceName = nullptr;  // a tick's call: its device, or none
  char callText[200] = {};
  char callDevice[kMaxNameBytes + 1] = {};
  int32_t callRequest = -1;
  // While the worker runs the ticks itself: whether the logger's thread
  // took them back, after which the worker leaves whatever it was in and
  // its answer goes unread.
  bool ticking = false;
  bool ticksTaken = false;
  bool inTick = false;    // in a tick, whether or not in a call
  bool tickLeft = false;  // the worker's: its tick was taken during a call
  int tickWaitError = 0;  // the worker's wait for a tick failed: its errno
  // The worker's own while it ticks.
  std::function<void()> tick;
  int64_t tickIntervalNs = 0;
  // Slow or stuck calls that returned, for the logger to say.
  std::vector<CallUnderWay> returned;
  // The call under way: kInCall while the worker is in one. The logger's
  // thread adds its marks under the mutex; the worker takes them off with
  // the call's end in one exchange, so that ending a call no one marked
  // takes no lock.
  std::atomic<unsigned> callWord{0};
  // Read by the worker between calls: what remains of its job is skipped.
  std::atomic<bool> giveUp{false};

  // The worker's while a job runs or the worker closes, the logger's while
  // the state is idle or ended.
  int32_t maxDevices = 0;
  ServerSetUp setUp;
  IFrameHistory* history = nullptr;
  INtpTime* ntp = nullptr;
  IServerEvents* events = nullptr;
  std::string timeSourceLabel;
  std::vector<PollRequest> requests;
  std::vector<PollOutcome> outcomes;
  std::vector<FrameStamp> stamps;
  bool pollDevices = false;
  bool readTime = false;
  TimeReading time;
  std::vector<char> eventsBuffer;  // kEventsCapacity once the server gives events
  int32_t eventsLength = 0;
};

namespace {

using Shared = ServerCalls::Shared;

// Shared::callWord.
constexpr unsigned kInCall = 1;
constexpr unsigned kNamed = 2;  // said as slow
constexpr unsigned kStuck = 4;  // reported as stuck
constexpr unsigned kTaken = 8;  // the ticks were taken back during the call

bool InCall(const Shared& s) { return (s.callWord.load() & kInCall) != 0; }

// Under s.mutex: adds `mark` to the call under way; false when there is
// none, or it has the mark already.
bool Mark(Shared& s, unsigned mark) {
  unsigned word = s.callWord.load();
  do {
    if ((word & kInCall) == 0 || (word & mark) != 0) return false;
  } while (!s.callWord.compare_exchange_weak(word, word | mark));
  return true;
}

// Marks the call the worker is in, for the watchdog: `call` (a literal),
// the device's name (null: none) and a poll's request (-1: none).
void BeginCall(Shared& s, const char* call, const std::string* device, int32_t request,
               const char* format, ...) TIKLO_PRINTF_FORMAT(5, 6);
void BeginCall(Shared& s, const char* call, const std::string* device, int32_t request,
               const char* format, ...) {
  char text[sizeof s.callText];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard lock(s.mutex);
  std::memcpy(s.callText, text, sizeof text);
  s.callFormat = nullptr;
  s.callName = call;
  const size_t size = device ? std::min(device->size(), sizeof s.callDevice - 1) : 0;
  if (size > 0) std::memcpy(s.callDevice, device->data(), size);
  s.callDevice[size] = '\0';
  s.callRequest = request;
  s.callStart = SteadyClock::now();
  s.callWord.store(kInCall);
}

// A tick's call: named `format` with `label` for its %s, of `device` (null:
// none) and for a poll's `request` (-1: none), timed from `batchStart`, the
// start of its batch: a clock read per call would cost a tenth of a tick.
// The texts must stay put until the worker ends.
void BeginTickCall(Shared& s, SteadyClock::time_point batchStart, const char* call,
                   const char* format, const std::string* label, const std::string* device,
                   int32_t request) {
  std::lock_guard lock(s.mutex);
  s.callName = call;
  s.callFormat = format;
  s.callLabel = label;
  s.callDeviceName = device;
  s.callRequest = request;
  s.callStart = batchStart;
  s.callWord.store(kInCall);
}

// Under s.mutex.
std::string CallText(const Shared& s) {
  if (!s.callFormat) return s.callText;
  char text[sizeof s.callText];
  std::snprintf(text, sizeof text, s.callFormat, s.callLabel ? s.callLabel->c_str() : "");
  return text;
}

// Under s.mutex.
CallUnderWay CallNow(const Shared& s) {
  CallUnderWay call;
  call.call = s.callName;
  if (s.callFormat) {
    if (s.callDeviceName) call.device = *s.callDeviceName;
  } else {
    call.device = s.callDevice;
  }
  call.request = s.callRequest;
  call.ms = MsSince(s.callStart);
  call.text = CallText(s);
  return call;
}

void EndCall(Shared& s) {
  const unsigned word = s.callWord.exchange(0);
  if (word == kInCall) return;
  std::lock_guard lock(s.mutex);
  // Only calls already said to be late are said to be back.
  if ((word & (kNamed | kStuck)) != 0) s.returned.push_back(CallNow(s));
  // The logger's thread took the ticks back during the call: the worker
  // goes no further in its tick.
  if ((word & kTaken) != 0) s.tickLeft = true;
}

// Whether the worker goes on with what it does: not once its job is given
// up, or its tick taken back.
bool GoingOn(const Shared& s) { return !s.giveUp && !s.tickLeft; }

// ';' and control characters (C0, DEL and, in UTF-8, C1) become '_': a
// name must not add a field to "times.csv" or a line to either text.
std::string LabelFor(const std::string& name) {
  return ReplaceInName(name, [](char32_t code) { return code == ';' || IsControlCharacter(code); });
}

template <typename Interface>
void ReleaseAndClear(Shared& s, Interface*& pointer, const char* what) {
  // Cleared first so that nothing reaches the interface while it goes.
  Interface* held = pointer;
  pointer = nullptr;
  if (!held) return;
  BeginCall(s, "Release", nullptr, -1, "Release of %s", what);
  held->Release();
  EndCall(s);
}

// Walks one class of the server's devices: calls `visit(info, position)`
// for each device described, until the server says there is none further,
// its index does not advance, kMaxEnumerated devices have been described
// or the job is given up.
template <typename Visit>
void EnumerateClass(Shared& s, IDeviceServer* server, int32_t deviceClass, Visit visit) {
  DeviceInfo info;
  int32_t index = 0;
  for (int32_t described = 0; !s.giveUp; ++described) {
    const int32_t before = index;
    BeginCall(s, "EnumDevices", nullptr, -1, "EnumDevices of class %d at %d", deviceClass, index);
    const HRESULT hr = server->EnumDevices(&index, deviceClass, &info);
    EndCall(s);
    if (hr != S_OK) return;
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

void FindTimeSource(Shared& s, IDeviceServer* server) {
  EnumerateClass(s, server, kTimeSourceClass, [&](const DeviceInfo& info, int32_t position) {
    if (!TypeNameIs(info, kTimeSourceType)) return true;
    // Only the first time source is tried, whether or not it can be had.
    s.timeSourceLabel = LabelFor(NarrowDisplayName(info));
    const char* label = s.timeSourceLabel.c_str();
    IUnknown* object = nullptr;
    BeginCall(s, "GetDevice", nullptr, -1, "GetDevice for time source '%s'", label);
    const HRESULT hr = server->GetDevice(position, kTimeSourceClass, &object);
    EndCall(s);
    if (hr == S_OK && object) {
      BeginCall(s, "QueryInterface", nullptr, -1, "QueryInterface for INtpTime of '%s'", label);
      object->QueryInterface(IID_INtpTime, reinterpret_cast<void**>(&s.ntp));
      EndCall(s);
    }
    ReleaseAndClear(s, object, "a time source's object");
    return false;
  });
}

void FindFrameSources(Shared& s, IDeviceServer* server) {
  std::vector<FoundDevice>& devices = s.setUp.devices;
  int32_t leftOut = 0;
  EnumerateClass(s, server, kFrameSourceClass, [&](const DeviceInfo& info, int32_t position) {
    if (TypeNameIs(info, kTimeSourceType) || TypeNameIs(info, kNetworkKeyType)) return true;
    FoundDevice found;
    found.name = NarrowDisplayName(info);
    found.label = LabelFor(found.name);
    found.kind = NarrowTypeName(info);
    found.position = position;
    const char* label = found.label.c_str();
    if (devices.size() == static_cast<size_t>(s.maxDevices)) {
      if (++leftOut <= kLeftOutNamed) {
        DebugPrintf("Frame source '%s' left out: the device list holds %d devices\n", label,
                    s.maxDevices);
      }
      return true;
    }
    IUnknown* object = nullptr;
    BeginCall(s, "GetDevice", &found.name, -1, "GetDevice for '%s'", label);
    const HRESULT hr = server->GetDevice(position, kFrameSourceClass, &object);
    EndCall(s);
    IFrameSource* source = nullptr;
    if (hr == S_OK && object) {
      BeginCall(s, "QueryInterface", &found.name, -1, "QueryInterface for IFrameSource of '%s'",
                label);
      object->QueryInterface(IID_IFrameSource, reinterpret_cast<void**>(&source));
      EndCall(s);
    }
    if (source) {
      BeginCall(s, "GetFrameRate", &found.name, -1, "GetFrameRate of '%s'", label);
      source->GetFrameRate(&found.frameRate);
      EndCall(s);
      ReleaseAndClear(s, source, "a frame source");
      devices.push_back(std::move(found));
    }
    ReleaseAndClear(s, object, "a frame source's object");
    return true;
  });
  if (leftOut > kLeftOutNamed) {
    DebugPrintf("%d more frame sources left out: the device list holds %d devices\n",
                leftOut - kLeftOutNamed, s.maxDevices);
  }
}

void PrimeLastStamps(Shared& s) {
  // Frames from before set-up are neither counted nor captured: only stamps
  // above the newest one now count as new.
  for (FoundDevice& device : s.setUp.devices) {
    if (s.giveUp) return;
    FrameStamp newest = {};
    int32_t count = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    BeginCall(s, "GetFrameStamps", &device.name, -1, "GetFrameStamps for '%s'",
              device.label.c_str());
    const HRESULT hr =
        s.history->GetFrameStamps(device.position, &newest, 1, &count, &spare1, &spare2);
    EndCall(s);
    if (SUCCEEDED(hr) && count >= 1) device.newest = newest;
  }
}

void RunSetUp(Shared& s) {
  ServerSetUp& out = s.setUp;
  IDeviceServer* server = nullptr;
  BeginCall(s, "CoCreateInstance", nullptr, -1, "CoCreateInstance of the device server");
  out.serverResult = CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer,
                                      reinterpret_cast<void**>(&server));
  EndCall(s);
  if (!server) return;
  FindTimeSource(s, server);
  FindFrameSources(s, server);
  if (!s.giveUp) {
    BeginCall(s, "QueryInterface", nullptr, -1, "QueryInterface for IFrameHistory");
    server->QueryInterface(IID_IFrameHistory, reinterpret_cast<void**>(&s.history));
    EndCall(s);
  }
  if (!s.giveUp) {
    BeginCall(s, "QueryInterface", nullptr, -1, "QueryInterface for IServerEvents");
    if (FAILED(server->QueryInterface(IID_IServerEvents, reinterpret_cast<void**>(&s.events)))) {
      s.events = nullptr;
    }
    EndCall(s);
  }
  if (!s.giveUp) {
    ICaptureTimes* captureTimes = nullptr;
    BeginCall(s, "QueryInterface", nullptr, -1, "QueryInterface for ICaptureTimes");
    if (FAILED(
            server->QueryInterface(IID_ICaptureTimes, reinterpret_cast<void**>(&captureTimes)))) {
      captureTimes = nullptr;
    }
    EndCall(s);
    out.captureTimes = captureTimes != nullptr;
    for (FoundDevice& device : out.devices) {
      if (!captureTimes || s.giveUp) break;
      BeginCall(s, "HasCaptureTimes", &device.name, -1, "HasCaptureTimes for '%s'",
                device.label.c_str());
      device.captureTimes = captureTimes->HasCaptureTimes(device.position) == S_OK;
      EndCall(s);
    }
    // Asked once: what it said holds for the run.
    ReleaseAndClear(s, captureTimes, "ICaptureTimes");
  }
  // The server lives on through the IFrameHistory reference.
  ReleaseAndClear(s, server, "the device server");
  out.timeSource = s.ntp != nullptr;
  out.frameHistory = s.history != nullptr;
  out.serverEvents = s.events != nullptr;
  if (s.events) s.eventsBuffer.resize(ServerCalls::kEventsCapacity);
  s.requests.resize(out.devices.size());
  s.outcomes.resize(out.devices.size());
  for (size_t i = 0; i < out.devices.size(); ++i) s.requests[i].position = out.devices[i].position;
  // Room for a few ticks' worth of stamps, so that the steady state
  // allocates nothing.
  s.stamps.resize(out.devices.size() * 256);
}

void PollOne(Shared& s, SteadyClock::time_point batchStart, const PollRequest& request,
             int32_t index, const FoundDevice& device, PollOutcome& out) {
  const uint64_t last = static_cast<uint64_t>(request.lastFrame);
  int32_t capacity = std::clamp(request.capacity, 1, ServerCalls::kMaxPollCapacity);
  for (int round = 0; round < kMaxPollRounds && GoingOn(s); ++round) {
    const size_t end = static_cast<size_t>(out.offset) + static_cast<size_t>(capacity);
    if (s.stamps.size() < end) s.stamps.resize(end);
    FrameStamp* buffer = s.stamps.data() + out.offset;
    int32_t count = 0;
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    BeginTickCall(s, batchStart, "GetFrameStamps", "GetFrameStamps for '%s'", &device.label,
                  &device.name, index);
    const HRESULT hr =
        s.history->GetFrameStamps(request.position, buffer, capacity, &count, &spare1, &spare2);
    EndCall(s);
    out.result = hr;
    // The first answer was overwritten: without a further one, nothing is fed.
    out.count = 0;
    if (FAILED(hr)) {
      out.fault = StampFault::kFailed;
      return;
    }
    if (count < 0 || count > capacity) {
      out.fault = count < 0 ? StampFault::kNegativeCount : StampFault::kCountAboveCapacity;
      out.reportedCount = count;
      out.capacity = capacity;
      // The server is outside input: never read past what was asked for.
      if (count < 0) return;
      count = capacity;
    }
    out.count = count;
    // Fewer than asked for: the server holds no older stamps.
    if (count < capacity) return;
    const uint64_t oldest = static_cast<uint64_t>(buffer[0].frame);
    const uint64_t newest = static_cast<uint64_t>(buffer[count - 1].frame);
    if (oldest <= last + 1 || newest <= last) return;
    // Frames between the last one seen and this answer: ask for exactly
    // those, so that only frames the server no longer holds become drops.
    const uint64_t missing = newest - last;
    if (missing <= static_cast<uint64_t>(capacity) || capacity == ServerCalls::kMaxPollCapacity) {
      return;
    }
    capacity = static_cast<int32_t>(
        std::min<uint64_t>(missing, static_cast<uint64_t>(ServerCalls::kMaxPollCapacity)));
  }
}

void RunPoll(Shared& s) {
  const SteadyClock::time_point batchStart = SteadyClock::now();
  int32_t offset = 0;
  for (size_t i = 0; i < s.requests.size(); ++i) {
    PollOutcome& out = s.outcomes[i];
    out = PollOutcome{};
    out.offset = offset;
    // Without an IFrameHistory the batch only reads the time source.
    if (!GoingOn(s) || !s.history || !s.pollDevices) continue;
    PollOne(s, batchStart, s.requests[i], static_cast<int32_t>(i), s.setUp.devices[i], out);
    offset += out.count;
  }
  s.time = TimeReading{};
  if (s.readTime && s.ntp && GoingOn(s)) {
    int64_t spare1 = 0;
    int64_t spare2 = 0;
    BeginTickCall(s, batchStart, "GetNtpTime", "GetNtpTime of '%s'", &s.timeSourceLabel, nullptr,
                  -1);
    s.time.result = s.ntp->GetNtpTime(&s.time.value, &spare1, &spare2);
    {
      // Under the lock: a stop that gave up on this call may have let the
      // clock go.
      std::lock_guard lock(s.mutex);
      if (!s.giveUp && !s.ticksTaken) {
        s.time.monotonicNs = s.clock.MonotonicNs();
        s.time.system100ns = s.clock.SystemTime100ns();
      }
    }
    EndCall(s);
    s.time.read = true;
  }
  s.eventsLength = 0;
  if (s.events && GoingOn(s)) {
    // The whole buffer each time: the server drops a line longer than the
    // room it is given.
    int32_t length = 0;
    BeginTickCall(s, batchStart, "TakeEvents", "TakeEvents", nullptr, nullptr, -1);
    const HRESULT hr =
        s.events->TakeEvents(s.eventsBuffer.data(), ServerCalls::kEventsCapacity, &length);
    EndCall(s);
    if (SUCCEEDED(hr) && length > 0 && length <= ServerCalls::kEventsCapacity) {
      // Whole lines only, whatever the server claims.
      const std::string_view taken(s.eventsBuffer.data(), static_cast<size_t>(length));
      const size_t end = taken.rfind('\n');
      s.eventsLength = end == std::string_view::npos ? 0 : static_cast<int32_t>(end + 1);
    }
  }
}

// The ticks, each at its deadline on the clock, until the logger's thread
// takes them back or a wait fails. A late tick is not made up for: the next
// follows a full interval after it.
void RunTicks(Shared& s) {
  const Clock& clock = s.clock;
  int64_t next = clock.MonotonicNs() + s.tickIntervalNs;
  for (;;) {
    int err = 0;
    while ((err = clock.WaitUntilNs(next)) == EINTR) {
    }
    {
      std::lock_guard lock(s.mutex);
      if (err != 0) s.tickWaitError = err;
      if (err != 0 || s.ticksTaken) break;
      s.inTick = true;
    }
    s.tick();
    {
      std::lock_guard lock(s.mutex);
      s.inTick = false;
      if (s.ticksTaken) break;
    }
    next += s.tickIntervalNs;
    const int64_t now = clock.MonotonicNs();
    if (next <= now) next = now + s.tickIntervalNs;
  }
  std::lock_guard lock(s.mutex);
  s.inTick = false;
  s.ticking = false;
  s.ticksTaken = false;
  s.tickLeft = false;
}

void WorkerMain(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  // Stop requests go to the logger's thread, whose waits they cut short.
  KeepStopRequestsOffThisThread();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.handed.wait(lock, [&] { return s.state == State::kHanded || s.closing; });
    if (s.closing) break;
    if (s.job == Job::kTicks) {
      // Each tick's batches mark the state themselves.
      s.state = State::kIdle;
      lock.unlock();
      RunTicks(s);
      lock.lock();
      continue;
    }
    s.state = State::kRunning;
    lock.unlock();
    if (s.job == Job::kSetUp) {
      RunSetUp(s);
    } else if (s.job == Job::kPrime) {
      PrimeLastStamps(s);
    } else {
      RunPoll(s);
    }
    lock.lock();
    s.state = State::kEnded;
    lock.unlock();
    s.ended.notify_one();
    lock.lock();
  }
  lock.unlock();
  ReleaseAndClear(s, s.events, "IServerEvents");
  ReleaseAndClear(s, s.ntp, "INtpTime");
  ReleaseAndClear(s, s.history, "IFrameHistory");
  CoUninitialize();
  lock.lock();
  s.finished = true;
  lock.unlock();
  s.ended.notify_one();
}

}  // namespace

ServerCalls::ServerCalls(const ServerCallLimits& limits, const Clock& clock, Journal& journal)
    : shared(std::make_shared<Shared>(limits, clock)),
      journal(journal),
      worker(WorkerMain, shared),
      workerId(worker.get_id()) {}

ServerCalls::~ServerCalls() {
  if (!closed) Close();
}

bool ServerCalls::Wait(int32_t waitMs, bool stopRequestsEnd) {
  Shared& s = *shared;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock lock(s.mutex);
  while (s.state != State::kEnded) {
    const auto now = SteadyClock::now();
    if (now >= deadline || (stopRequestsEnd && StopRequested())) return false;
    s.ended.wait_until(lock, std::min(deadline, now + kWaitSlice));
    if (s.state != State::kEnded) {
      lock.unlock();
      CheckSlowCall();
      lock.lock();
    }
  }
  return true;
}

bool ServerCalls::RunSetUpJob(int job, const char* what) {
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    s.job = static_cast<Job>(job);
    s.state = State::kHanded;
  }
  s.handed.notify_one();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(setUpEnd - SteadyClock::now());
  if (Wait(static_cast<int32_t>(std::max<int64_t>(0, left.count())), true)) {
    std::lock_guard lock(s.mutex);
    s.state = State::kIdle;
    return true;
  }
  char text[sizeof s.callText] = "the server";
  {
    std::lock_guard lock(s.mutex);
    if (InCall(s)) std::memcpy(text, s.callText, sizeof text);
  }
  if (StopRequested()) {
    DebugPrintf("Device server: %s given up at a stop request (in %s)\n", what, text);
  } else {
    DebugPrintf(
        "Device server: %s did not end within %d ms (%s has not returned); the server is "
        "given up\n",
        what, s.limits.setUpMs, text);
  }
  Close();
  return false;
}

bool ServerCalls::SetUp(int32_t maxDevices, ServerSetUp* result) {
  shared->maxDevices = maxDevices;
  setUpEnd = SteadyClock::now() + std::chrono::milliseconds(shared->limits.setUpMs);
  if (!RunSetUpJob(static_cast<int>(Job::kSetUp), "set-up")) return false;
  *result = shared->setUp;
  return true;
}

bool ServerCalls::ReadNewest(std::vector<FrameStamp>* newest) {
  if (!RunSetUpJob(static_cast<int>(Job::kPrime), "reading the newest stamps")) return false;
  newest->clear();
  for (const FoundDevice& device : shared->setUp.devices) newest->push_back(device.newest);
  return true;
}

std::vector<PollRequest>& ServerCalls::Requests() { return shared->requests; }

bool ServerCalls::Pending() const {
  std::lock_guard lock(shared->mutex);
  return shared->state == State::kHanded || shared->state == State::kRunning;
}

void ServerCalls::StartPoll(bool pollDevices, bool readTime) {
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    s.pollDevices = pollDevices;
    s.readTime = readTime;
    s.job = Job::kPoll;
    s.state = State::kHanded;
  }
  s.handed.notify_one();
}

bool ServerCalls::OnWorker() const { return std::this_thread::get_id() == workerId; }

bool ServerCalls::PollHere(bool pollDevices, bool readTime) {
  // Only `s` after the batch: a stop that took the ticks back during a call
  // may have let this object go.
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    s.pollDevices = pollDevices;
    s.readTime = readTime;
    s.state = State::kRunning;
  }
  RunPoll(s);
  std::lock_guard lock(s.mutex);
  // Taken back: its answer came too late to be read.
  s.state = s.tickLeft ? State::kIdle : State::kEnded;
  return !s.tickLeft;
}

bool ServerCalls::StartTicks(int64_t intervalNs, std::function<void()> tick) {
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    // Not before the worker has left ticks taken back earlier.
    if (s.state != State::kIdle || InCall(s) || s.closing || s.ticking) return false;
    s.tick = std::move(tick);
    s.tickIntervalNs = intervalNs;
    s.tickWaitError = 0;
    s.ticking = true;
    s.job = Job::kTicks;
    s.state = State::kHanded;
  }
  s.handed.notify_one();
  return true;
}

void ServerCalls::TakeTicks() {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.ticking || s.ticksTaken) return;
    // Between two calls of a tick the worker is in the logger's own code.
    if (!s.inTick || Mark(s, kTaken)) {
      s.ticksTaken = true;
      return;
    }
    lock.unlock();
    // A tick's own code runs for microseconds (a row's for milliseconds);
    // this is a stop's wait only.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

ServerCalls::Watch ServerCalls::LookAtTicks(int64_t dueNs, int64_t* nextLookNs) {
  Shared& s = *shared;
  std::lock_guard lock(s.mutex);
  if (s.tickWaitError != 0) return Watch{Watch::kWaitFailed, s.tickWaitError};
  if (!s.ticking || s.ticksTaken) return Watch{Watch::kTaken, 0};
  const int64_t now = s.clock.MonotonicNs();
  // Only a look on time judges a call by its length: a late one may follow
  // a stall of the whole process, the call with it.
  const bool onTime = dueNs == 0 || now - dueNs < kLookLateNs;
  const int64_t waitNs = static_cast<int64_t>(s.limits.tickWaitMs) * 1000000;
  const int64_t callNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - s.callStart)
          .count();
  if (onTime && s.inTick && callNs >= waitNs && Mark(s, kTaken)) {
    s.ticksTaken = true;
    return Watch{Watch::kTaken, 0};
  }
  // When the last call began is moved on by every tick, so the look after
  // it is at least a second away.
  *nextLookNs = onTime ? std::max(now + waitNs - callNs, now + kWatchLookNs) : now + waitNs;
  return Watch{Watch::kWatching, 0};
}

ServerCalls::Watch ServerCalls::WatchTicks(int64_t untilNs) {
  const Clock& clock = shared->clock;
  for (int64_t dueNs = 0;;) {
    int64_t lookNs = 0;
    const Watch look = LookAtTicks(dueNs, &lookNs);
    if (look.kind != Watch::kWatching) return look;
    const int err = clock.WaitUntilNs(std::min(lookNs, untilNs));
    if (err != 0 && err != EINTR) return Watch{Watch::kWaitFailed, err};
    const int64_t now = clock.MonotonicNs();
    if (err == EINTR || now >= untilNs || StopRequested()) return Watch{Watch::kWatching, 0};
    dueNs = lookNs;
  }
}

bool ServerCalls::WaitPoll(int32_t waitMs) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state == State::kIdle) return false;
  }
  return Wait(waitMs, false);
}

const PollOutcome& ServerCalls::Outcome(size_t request) const { return shared->outcomes[request]; }

const FrameStamp* ServerCalls::Stamps(const PollOutcome& outcome) const {
  return shared->stamps.data() + outcome.offset;
}

const TimeReading& ServerCalls::Time() const { return shared->time; }

bool ServerCalls::PolledDevices() const { return shared->pollDevices; }

std::string_view ServerCalls::Events() const {
  return std::string_view(shared->eventsBuffer.data(), static_cast<size_t>(shared->eventsLength));
}

void ServerCalls::Collected() {
  std::lock_guard lock(shared->mutex);
  shared->state = State::kIdle;
}

void ServerCalls::CheckSlowCall() {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  if (!s.returned.empty()) {
    std::vector<CallUnderWay> back;
    back.swap(s.returned);
    lock.unlock();
    for (const CallUnderWay& call : back) {
      JournalEvent event = journal.Make("server_call_returned");
      event["call"] = call.call;
      if (!call.device.empty()) event["device"] = call.device;
      event["ms"] = call.ms;
      journal.Say(std::move(event), "Device server: %s returned after %lld ms\n", call.text.c_str(),
                  static_cast<long long>(call.ms));
    }
    lock.lock();
  }
  if (!InCall(s)) return;
  const int64_t ms = MsSince(s.callStart);
  if (ms < s.limits.slowCallMs || !Mark(s, kNamed)) return;
  const CallUnderWay call = CallNow(s);
  lock.unlock();
  JournalEvent event = journal.Make("server_call_slow");
  event["call"] = call.call;
  if (!call.device.empty()) event["device"] = call.device;
  event["ms"] = call.ms;
  journal.Say(std::move(event), "Device server: %s has not returned after %lld ms\n",
              call.text.c_str(), static_cast<long long>(ms));
}

bool ServerCalls::CallInProgress(CallUnderWay* call) const {
  std::lock_guard lock(shared->mutex);
  if (!InCall(*shared)) return false;
  *call = CallNow(*shared);
  return true;
}

bool ServerCalls::MarkStuck(CallUnderWay* call) {
  std::lock_guard lock(shared->mutex);
  if (!Mark(*shared, kStuck)) return false;
  *call = CallNow(*shared);
  return true;
}

void ServerCalls::Close() {
  TakeTicks();
  closed = true;
  Shared& s = *shared;
  s.giveUp = true;
  std::unique_lock lock(s.mutex);
  s.closing = true;
  lock.unlock();
  s.handed.notify_one();
  lock.lock();
  // A call already named as slow is not waited for again.
  const auto wait =
      std::chrono::milliseconds((s.callWord.load() & kNamed) != 0 ? 0 : s.limits.closeWaitMs);
  const bool finished = s.ended.wait_for(lock, wait, [&] { return s.finished; });
  if (finished) {
    lock.unlock();
    worker.join();
    return;
  }
  const std::string text = InCall(s) ? CallText(s) : "a call";
  lock.unlock();
  DebugPrintf("Device server: %s has not returned; left behind\n", text.c_str());
  // It holds what it touches, and lets go of it if the call ever returns.
  worker.detach();
}
