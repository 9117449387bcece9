// The simulated device server's COM objects and the library's exports.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "devices/inproc_server.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/file_time.h"
#include "platform/server_registration.h"
#include "simserver/sim_config.h"
#include "simserver/sim_frame_source.h"
#include "simserver/simserver.h"

namespace {

// Null stands for the system clock. The pointer is loaded anew on each reading, so a change also
// reaches servers and time sources that already exist.
std::atomic<const Clock*> injectedClock{nullptr};

const Clock& CurrentClock() {
  const Clock* clock = injectedClock.load();
  return clock != nullptr ? *clock : SystemClock();
}

// Computes a device's simulated time from the current clock. The settings are copied, so the
// object does not depend on the server's device lists and may outlive them.
class TimeSource final : public ComObject<INtpTime> {
 public:
  TimeSource(const SimDevice& device, int64_t driftStartNs)
      : offset100ns(device.offset100ns),
        driftPpm(device.driftPpm),
        jump100ns(device.jump100ns),
        jumpAfterNs(device.jumpAfterNs),
        startNs(driftStartNs) {}

  HRESULT GetNtpTime(int64_t* time, int64_t* spare1, int64_t* spare2) override {
    if (time == nullptr) return E_POINTER;
    const Clock& clock = CurrentClock();
    const int64_t elapsedNs = clock.MonotonicNs() - startNs;
    // ppm times elapsed nanoseconds, divided by 100, gives FILETIME units of 100 ns. At 50 ppm
    // after 10 s: 50 * 1e-6 * 1e10 / 100 = 5,000 units, or 0.5 ms.
    auto drift = std::llround(driftPpm * 1e-6 * elapsedNs / 100);
    // The jump is a lasting step: it is added in full from jumpAfterNs on. A jumpAfterNs of 0 or
    // less turns it off.
    const int64_t jump = jumpAfterNs > 0 && elapsedNs >= jumpAfterNs ? jump100ns : 0;
    *time = clock.SystemTime100ns() + kFileTimeUnixEpoch + offset100ns + drift + jump;
    if (spare1 != nullptr) *spare1 = 0;
    if (spare2 != nullptr) *spare2 = 0;
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_INtpTime; }
  int64_t offset100ns;
  double driftPpm;
  int64_t jump100ns;
  int64_t jumpAfterNs;
  int64_t startNs;  // when the drift began, monotonic
};

// The server answers for IDeviceServer and IFrameHistory as one object.
class DeviceServer final : public DeviceServerBase {
 public:
  // Takes the start of all drifts once and splits the devices by class. A device that is no time
  // source counts as a frame source, and its history entry is appended in the same step, which
  // keeps both vectors' positions equal.
  explicit DeviceServer(const std::vector<SimDevice>& devices)
      : startNs(CurrentClock().MonotonicNs()) {
    for (const SimDevice& device : devices) {
      if (device.deviceClass == kTimeSourceClass) {
        timeSources.push_back(device);
      } else {
        frameSources.push_back(device);
        history.emplace_back(device);
      }
    }
  }

  // Makes a new object on each call. A time source gets the server's startNs, not the time of the
  // call, so two objects for one device show the same drift.
  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::vector<SimDevice>* devices = DevicesOf(deviceClass);
    // The negative check comes before the cast, which would turn -1 into a huge index.
    if (devices == nullptr || position < 0 || static_cast<size_t>(position) >= devices->size()) {
      return E_INVALIDARG;
    }
    const SimDevice& device = (*devices)[position];
    if (deviceClass == kTimeSourceClass) {
      *object = new TimeSource(device, startNs);
    } else {
      *object = new RateSource(device.rate);
    }
    return S_OK;
  }

  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) override {
    return DescribeDevice(DevicesOf(deviceClass), index, info);
  }

  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count,
                         int64_t* spare1, int64_t* spare2) override {
    // The position is checked against history.size() before it is used as an index. No lock is
    // needed for this, as the vector keeps its size after construction. Any result but S_OK ends
    // the call.
    const HRESULT hr =
        CheckStampsCall(position, history.size(), buffer, capacity, count, spare1, spare2);
    if (hr != S_OK) return hr;
    // Concurrent calls take turns here, since they share the sources' state in `history`.
    std::lock_guard lock(mutex);
    *count = history[position].NewestStamps(CurrentClock(), buffer, capacity);
    return S_OK;
  }

 private:
  // Null means an unknown class: GetDevice turns it into E_INVALIDARG, and EnumDevices passes it
  // on to DescribeDevice.
  const std::vector<SimDevice>* DevicesOf(int32_t deviceClass) const {
    if (deviceClass == kTimeSourceClass) return &timeSources;
    if (deviceClass == kFrameSourceClass) return &frameSources;
    return nullptr;
  }

  int64_t startNs;
  std::vector<SimDevice> timeSources;
  std::vector<SimDevice> frameSources;
  std::mutex mutex;                     // guards history
  std::vector<SimFrameSource> history;  // one per frame source, same positions
};

// Read on every creation, so that a changed file counts from the next server on.
HRESULT CreateServer(const GUID& iid, void** out) {
  std::vector<SimDevice> devices;
  if (!LoadSimDevices(&devices)) {
    DebugPrintf("simserver: configuration refused; no server created\n");
    return E_FAIL;
  }
  auto* server = new DeviceServer(devices);
  HRESULT hr = server->QueryInterface(iid, out);
  // Gives up the creator's own reference whatever the result: after success the caller's reference
  // from QueryInterface keeps the server, after a refusal nothing holds it.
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
                               reinterpret_cast<const void*>(&DllRegisterServer), "simserver");
}

DLL_EXPORT HRESULT DllUnregisterServer() {
  return UnregisterServerLibrary(CLSID_DeviceServer, "simserver");
}

// Only the pointer is stored; the caller keeps ownership. An existing server's startNs still comes
// from the clock in force at its creation, so a test should set its clock before it creates the
// server.
DLL_EXPORT void SimServerSetClock(const Clock* clock) { injectedClock = clock; }

DLL_EXPORT int SimServerLiveObjects() { return LiveObjects(); }
