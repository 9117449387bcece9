// The simulated device server's COM objects and the library's exports.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/file_time.h"
#include "platform/server_registration.h"
#include "simserver/sim_config.h"
#include "simserver/sim_frame_source.h"
#include "simserver/simserver.h"

namespace {

std::atomic<int> liveObjects{0};
std::atomic<int> serverLocks{0};
std::atomic<const Clock*> injectedClock{nullptr};

const Clock& CurrentClock() {
  const Clock* clock = injectedClock.load();
  return clock != nullptr ? *clock : SystemClock();
}

// Reference counting and the live-object count for an object answering for
// IUnknown and one interface.
template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject() { ++liveObjects; }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() { --liveObjects; }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (!(iid == IID_IUnknown || iid == Id())) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  virtual const GUID& Id() const = 0;
  std::atomic<ULONG> refs{1};
};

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
    auto drift = std::llround(driftPpm * 1e-6 * elapsedNs / 100);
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

class FrameSource final : public ComObject<IFrameSource> {
 public:
  explicit FrameSource(double rate) : nominalRate(rate) {}

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetFrameRate(double* rate) override {
    if (rate == nullptr) return E_POINTER;
    *rate = nominalRate;
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_IFrameSource; }
  double nominalRate;
};

// The server answers for IDeviceServer and IFrameHistory as one object.
class DeviceServer final : public IDeviceServer, public IFrameHistory {
 public:
  explicit DeviceServer(const std::vector<SimDevice>& devices)
      : startNs(CurrentClock().MonotonicNs()) {
    ++liveObjects;
    for (const SimDevice& device : devices) {
      if (device.deviceClass == kTimeSourceClass) {
        timeSources.push_back(device);
      } else {
        frameSources.push_back(device);
        history.emplace_back(device);
      }
    }
  }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;
  ~DeviceServer() { --liveObjects; }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDeviceServer) {
      *out = static_cast<IDeviceServer*>(this);
    } else if (iid == IID_IFrameHistory) {
      *out = static_cast<IFrameHistory*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }

  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const std::vector<SimDevice>* devices = DevicesOf(deviceClass);
    if (devices == nullptr || position < 0 || static_cast<size_t>(position) >= devices->size()) {
      return E_INVALIDARG;
    }
    const SimDevice& device = (*devices)[position];
    if (deviceClass == kTimeSourceClass) {
      *object = new TimeSource(device, startNs);
    } else {
      *object = new FrameSource(device.rate);
    }
    return S_OK;
  }

  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) override {
    if (index == nullptr || info == nullptr) return E_POINTER;
    const std::vector<SimDevice>* devices = DevicesOf(deviceClass);
    if (devices == nullptr || *index < 0) return E_INVALIDARG;
    if (static_cast<size_t>(*index) >= devices->size()) return S_FALSE;
    const SimDevice& device = (*devices)[*index];
    *info = DeviceInfo{};
    std::copy(device.name.begin(), device.name.end(), info->displayName);
    std::copy(device.type.begin(), device.type.end(), info->typeName);
    ++*index;
    return S_OK;
  }

  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count,
                         int64_t* spare1, int64_t* spare2) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (spare1 != nullptr) *spare1 = 0;
    if (spare2 != nullptr) *spare2 = 0;
    if (position < 0 || static_cast<size_t>(position) >= history.size() || capacity <= 0) {
      return E_INVALIDARG;
    }
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard lock(mutex);
    *count = history[position].NewestStamps(CurrentClock(), buffer, capacity);
    return S_OK;
  }

 private:
  const std::vector<SimDevice>* DevicesOf(int32_t deviceClass) const {
    if (deviceClass == kTimeSourceClass) return &timeSources;
    if (deviceClass == kFrameSourceClass) return &frameSources;
    return nullptr;
  }

  std::atomic<ULONG> refs{1};
  int64_t startNs;
  std::vector<SimDevice> timeSources;
  std::vector<SimDevice> frameSources;
  std::mutex mutex;                     // guards history
  std::vector<SimFrameSource> history;  // one per frame source, same positions
};

class ClassFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Read on every creation, so that a changed file counts from the next server on.
    std::vector<SimDevice> devices;
    if (!LoadSimDevices(&devices)) {
      DebugPrintf("simserver: configuration refused; no server created\n");
      return E_FAIL;
    }
    auto* server = new DeviceServer(devices);
    HRESULT hr = server->QueryInterface(iid, out);
    server->Release();
    return hr;
  }
  HRESULT LockServer(int32_t lock) override {
    serverLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_IClassFactory; }
};

}  // namespace

DLL_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_DeviceServer)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new ClassFactory;
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

DLL_EXPORT HRESULT DllCanUnloadNow() {
  return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE;
}

DLL_EXPORT HRESULT DllRegisterServer() {
  return RegisterServerLibrary(CLSID_DeviceServer,
                               reinterpret_cast<const void*>(&DllRegisterServer), "simserver");
}

DLL_EXPORT HRESULT DllUnregisterServer() {
  return UnregisterServerLibrary(CLSID_DeviceServer, "simserver");
}

DLL_EXPORT void SimServerSetClock(const Clock* clock) { injectedClock = clock; }

DLL_EXPORT int SimServerLiveObjects() { return liveObjects; }
