// The live-media device server's COM objects and the library's exports.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "devices/inproc_server.h"
#include "gstserver/drop_count_message.h"
#include "gstserver/gst_config.h"
#include "gstserver/gst_frame_source.h"
#include "gstserver/gstserver.h"
#include "gstserver/ntp_clock.h"
#include "gstserver/process_stalls.h"
#include "gstserver/server_events.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/server_registration.h"

namespace {

// Creation waits this long at most for the sources to settle.
constexpr int64_t kSetUpNs = 1'000'000'000;

// The time source's clock lives in the server; the object holds a
// reference on the server for as long as it lives.
class TimeSource final : public ComObject<INtpTime> {
 public:
  TimeSource(IUnknown* server, const NtpClock& clock) : server(server), clock(clock) {
    server->AddRef();
  }
  ~TimeSource() override { server->Release(); }

  HRESULT GetNtpTime(int64_t* time, int64_t* spare1, int64_t* spare2) override {
    if (time == nullptr) return E_POINTER;
    if (spare1 != nullptr) *spare1 = 0;
    if (spare2 != nullptr) *spare2 = 0;
    if (!clock.Now(time)) {
      *time = 0;
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_INtpTime; }
  IUnknown* server;
  const NtpClock& clock;
};

// The server answers for IDeviceServer, IFrameHistory, IServerEvents and
// ICaptureTimes as one object. It owns every source; they run from creation until the last
// release. Its callers' polls (GetFrameStamps, TakeEvents) are its sources'
// ticks, so that it wakes for nothing but its streams.
class DeviceServer final : public DeviceServerBase, public IServerEvents, public ICaptureTimes {
 public:
  // `events` may hold what was said before the server was made.
  DeviceServer(std::unique_ptr<ServerEvents> said, const std::vector<LiveDevice>& devices)
      : events(std::move(said)) {
    const Clock& clock = SystemClock();
    const int64_t deadlineNs = clock.MonotonicNs() + kSetUpNs;
    for (const LiveDevice& device : devices) {
      if (device.deviceClass == kFrameSourceClass) {
        // The journal's record of what each device is, beside its name.
        events->Add("source_described",
                    {{"position", static_cast<int>(frameSources.size())},
                     {"description", device.source},
                     {"rtp", device.rtp}});
        frameDevices.push_back(device);
        frameSources.push_back(std::make_unique<GstFrameSource>(
            device, static_cast<int>(frameSources.size()), clock, *events, stalls));
      }
    }
    // The frame sources start meanwhile.
    for (const LiveDevice& device : devices) {
      if (device.deviceClass == kTimeSourceClass) {
        timeDevices.push_back(device);
        clocks.push_back(
            std::make_unique<NtpClock>(device.utf8Name, device.host, device.port, clock, *events));
      }
    }
    for (auto& source : frameSources) source->WaitSettled(deadlineNs);
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out != nullptr && iid == IID_IServerEvents) {
      *out = static_cast<IServerEvents*>(this);
      AddRef();
      return S_OK;
    }
    if (out != nullptr && iid == IID_ICaptureTimes) {
      *out = static_cast<ICaptureTimes*>(this);
      AddRef();
      return S_OK;
    }
    return DeviceServerBase::QueryInterface(iid, out);
  }
  ULONG AddRef() override { return DeviceServerBase::AddRef(); }
  ULONG Release() override { return DeviceServerBase::Release(); }

  HRESULT TakeEvents(char* buffer, int32_t capacity, int32_t* length) override {
    const int64_t nowNs = Polled();
    for (auto& source : frameSources) source->Tick(nowNs);
    return events->Take(buffer, capacity, length);
  }

  HRESULT HasCaptureTimes(int32_t position) override {
    if (position < 0 || static_cast<size_t>(position) >= frameSources.size()) return E_INVALIDARG;
    return frameSources[position]->MayCaptureTimes() ? S_OK : S_FALSE;
  }

  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::vector<LiveDevice>* devices = DevicesOf(deviceClass);
    if (devices == nullptr || position < 0 || static_cast<size_t>(position) >= devices->size()) {
      return E_INVALIDARG;
    }
    if (deviceClass == kTimeSourceClass) {
      *object = new TimeSource(static_cast<IDeviceServer*>(this), *clocks[position]);
    } else {
      *object = new RateSource(frameSources[position]->Rate());
    }
    return S_OK;
  }

  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) override {
    return DescribeDevice(DevicesOf(deviceClass), index, info);
  }

  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count,
                         int64_t* spare1, int64_t* spare2) override {
    const HRESULT hr =
        CheckStampsCall(position, frameSources.size(), buffer, capacity, count, spare1, spare2);
    if (hr != S_OK) return hr;
    frameSources[position]->Tick(Polled());
    *count = frameSources[position]->NewestStamps(buffer, capacity);
    return S_OK;
  }

 private:
  const std::vector<LiveDevice>* DevicesOf(int32_t deviceClass) const {
    if (deviceClass == kTimeSourceClass) return &timeDevices;
    if (deviceClass == kFrameSourceClass) return &frameDevices;
    return nullptr;
  }

  int64_t Polled() {
    const int64_t nowNs = SystemClock().MonotonicNs();
    stalls.Polled(nowNs);
    return nowNs;
  }

  // First, so that it outlives every source that says something.
  const std::unique_ptr<ServerEvents> events;
  std::vector<LiveDevice> timeDevices;
  std::vector<LiveDevice> frameDevices;
  std::vector<std::unique_ptr<NtpClock>> clocks;              // same positions as timeDevices
  ProcessStalls stalls;                                       // before the sources that feed it
  std::vector<std::unique_ptr<GstFrameSource>> frameSources;  // same positions as frameDevices
};

// GStreamer is initialised once per process and never shut down: the
// library stays loaded until the process ends.
bool InitGstreamer() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ready = gst_init_check(nullptr, nullptr, &error);
    if (ready) RegisterDropCountMessage();
    if (!ready) {
      DebugPrintf("gstserver: GStreamer does not start: %s\n",
                  error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
    }
  });
  return ready;
}

// Read on every creation, so that a changed file counts from the next server on.
HRESULT CreateServer(const GUID& iid, void** out) {
  auto events = std::make_unique<ServerEvents>(SystemClock());
  std::vector<LiveDevice> devices;
  if (!LoadLiveDevices(&devices, *events)) {
    DebugPrintf("gstserver: configuration refused; no server created\n");
    return E_FAIL;
  }
  if (!InitGstreamer()) return E_FAIL;
  auto* server = new DeviceServer(std::move(events), devices);
  HRESULT hr = server->QueryInterface(iid, out);
  server->Release();
  return hr;
}

}  // namespace

DLL_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return GetServerClassObject(clsid, iid, out, CreateServer);
}

DLL_EXPORT HRESULT DllCanUnloadNow() { return CanUnloadServer(); }

DLL_EXPORT HRESULT DllRegisterServer() {
  return RegisterServerLibrary(CLSID_DeviceServer,
                               reinterpret_cast<const void*>(&DllRegisterServer), "gstserver");
}

DLL_EXPORT HRESULT DllUnregisterServer() {
  return UnregisterServerLibrary(CLSID_DeviceServer, "gstserver");
}

DLL_EXPORT int GstServerLiveObjects() { return LiveObjects(); }
