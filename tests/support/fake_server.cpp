/*
 * Plays a device server inside the test process, steered by fields the test sets. The constructor
 * registers a class factory whose CreateInstance hands out the one Server; that forwards its calls
 * to FakeServer, and GetDevice hands out the Object made along with each device. Reference counts
 * start at zero and only record what callers hold: Release deletes nothing, as FakeServer owns the
 * objects, so it must outlive the pointers it gave out.
 */
#include "tests/support/fake_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/com_runtime.h"

struct FakeServer::Object final : INtpTime, IFrameSource {
  Object(FakeServer& owner, FakeDevice& device, int32_t deviceClass)
      : owner(owner), device(device), deviceClass(deviceClass) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // Both bases bring an IUnknown, so one is picked for good: COM requires the same pointer from
    // each IUnknown query on an object. This query works even with noInterface set.
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<INtpTime*>(this));
    } else if (!device.noInterface && deviceClass == kTimeSourceClass && iid == IID_INtpTime) {
      *out = static_cast<INtpTime*>(this);
    } else if (!device.noInterface && deviceClass == kFrameSourceClass && iid == IID_IFrameSource) {
      *out = static_cast<IFrameSource*>(this);
    } else {
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }

  // The time is written even when ntpResult is a failure; the other two outputs are left
  // untouched.
  HRESULT GetNtpTime(int64_t* time, int64_t*, int64_t*) override {
    *time = owner.ntpTime;
    return owner.ntpResult;
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetFrameRate(double* rate) override {
    *rate = device.frameRate;
    return S_OK;
  }

  FakeServer& owner;
  FakeDevice& device;
  const int32_t deviceClass;
  int refs = 0;
};

struct FakeServer::Server final : IDeviceServer, IFrameHistory, IServerEvents, ICaptureTimes {
  explicit Server(FakeServer& owner) : owner(owner) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDeviceServer) {
      *out = static_cast<IDeviceServer*>(this);
    } else if (iid == IID_IFrameHistory && !owner.refuseFrameHistory) {
      *out = static_cast<IFrameHistory*>(this);
    } else if (iid == IID_IServerEvents && owner.serverEvents) {
      *out = static_cast<IServerEvents*>(this);
    } else if (iid == IID_ICaptureTimes && owner.captureTimes) {
      *out = static_cast<ICaptureTimes*>(this);
    } else {
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) override {
    return owner.GetDevice(position, deviceClass, object);
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) override {
    return owner.EnumDevices(index, deviceClass, info);
  }

  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count,
                         int64_t*, int64_t*) override {
    return owner.GetFrameStamps(position, buffer, capacity, count);
  }

  HRESULT TakeEvents(char* buffer, int32_t capacity, int32_t* length) override {
    return owner.TakeEvents(buffer, capacity, length);
  }

  HRESULT HasCaptureTimes(int32_t position) override { return owner.HasCaptureTimes(position); }

  FakeServer& owner;
  int refs = 0;
};

struct FakeServer::Factory final : IClassFactory {
  explicit Factory(Server& server) : server(server) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Nothing is created: each client gets the same Server, so state such as the pending events is
    // shared between them.
    return server.QueryInterface(iid, out);
  }
  HRESULT LockServer(int32_t) override { return S_OK; }

  Server& server;
  int refs = 0;
};

// The factory takes *server, so server has to be declared before it in the class: members are
// initialised in declaration order, whatever this list says.
FakeServer::FakeServer()
    : server(std::make_unique<Server>(*this)), factory(std::make_unique<Factory>(*server)) {
  // A failed registration would let a test talk to another server, or none.
  if (FAILED(CoRegisterClassObject(CLSID_DeviceServer, factory.get(), CLSCTX_INPROC_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie))) {
    throw std::runtime_error("the fake server could not be registered");
  }
}

FakeServer::~FakeServer() { CoRevokeClassObject(cookie); }

FakeDevice& FakeServer::AddTimeSource(std::u16string displayName, std::u16string typeName) {
  // Adding at the end of a deque leaves references to earlier devices valid; the Objects and the
  // callers keep such references.
  FakeDevice& device = timeSources.emplace_back();
  device.displayName = std::move(displayName);
  device.typeName = std::move(typeName);
  objects.push_back(std::make_unique<Object>(*this, device, kTimeSourceClass));
  return device;
}

FakeDevice& FakeServer::AddFrameSource(std::u16string displayName, double frameRate,
                                       std::u16string typeName) {
  FakeDevice& device = frameSources.emplace_back();
  device.displayName = std::move(displayName);
  device.typeName = std::move(typeName);
  device.frameRate = frameRate;
  objects.push_back(std::make_unique<Object>(*this, device, kFrameSourceClass));
  return device;
}

// Zero means that clients gave back what they held on the server and the devices. References to
// the factory are not in the sum.
int FakeServer::LiveReferences() const {
  int refs = server->refs;
  for (const auto& object : objects) refs += object->refs;
  return refs;
}

namespace {

// Cuts the text to the field and ends it with a zero only where there is room: in a field of 5,
// three units are followed by a zero, while five leave none.
void CopyUnits(const std::u16string& text, char16_t* field, size_t units) {
  const size_t n = std::min(text.size(), units);
  std::copy_n(text.data(), n, field);
  if (n < units) field[n] = 0;
}

}  // namespace

// *index is the caller's cursor: it names the device to describe and moves on by one after each
// success, until S_FALSE marks the end of the list.
HRESULT FakeServer::EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) {
  const std::deque<FakeDevice>* list = deviceClass == kTimeSourceClass    ? &timeSources
                                       : deviceClass == kFrameSourceClass ? &frameSources
                                                                          : nullptr;
  ++enumCalls;
  // With a fault set, the frame source list does not end: an index outside it yields a "Ghost"
  // device and S_OK. kEndless moves the index on, stopping at INT32_MAX to avoid overflow;
  // kIndexTo sets it to enumFaultIndex.
  if (list == &frameSources && enumFault != EnumFault::kNone &&
      (*index < 0 || static_cast<size_t>(*index) >= list->size())) {
    std::memset(info, 0, sizeof *info);
    CopyUnits(u"Ghost", info->displayName, kDisplayNameUnits);
    CopyUnits(u"Camera", info->typeName, kTypeNameUnits);
    if (enumFault == EnumFault::kEndless && *index < INT32_MAX) ++*index;
    if (enumFault == EnumFault::kIndexTo) *index = enumFaultIndex;
    return S_OK;
  }
  if (!list || *index < 0 || static_cast<size_t>(*index) >= list->size()) return S_FALSE;
  const FakeDevice& device = (*list)[static_cast<size_t>(*index)];
  // Whatever the names leave unwritten is garbage, not zeros.
  std::memset(info, 0xCD, sizeof *info);
  CopyUnits(device.displayName, info->displayName, kDisplayNameUnits);
  CopyUnits(device.typeName, info->typeName, kTypeNameUnits);
  ++*index;
  return S_OK;
}

HRESULT FakeServer::GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) {
  *object = nullptr;
  const std::deque<FakeDevice>& list = deviceClass == kTimeSourceClass ? timeSources : frameSources;
  if (position < 0 || static_cast<size_t>(position) >= list.size()) return E_INVALIDARG;
  const FakeDevice* device = &list[static_cast<size_t>(position)];
  for (const auto& candidate : objects) {
    // Matched by address, because objects holds time and frame sources together in the order they
    // were added, so a position in one list is no index into it.
    if (&candidate->device != device) continue;
    candidate->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    // With getDeviceFails set, the caller gets E_FAIL and yet a counted object pointer.
    return device->getDeviceFails ? E_FAIL : S_OK;
  }
  return E_INVALIDARG;
}

HRESULT FakeServer::GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity,
                                   int32_t* count) {
  ++stampsCalls;
  *count = 0;
  if (position < 0 || static_cast<size_t>(position) >= frameSources.size() || capacity <= 0) {
    return E_INVALIDARG;
  }
  FakeDevice& device = frameSources[static_cast<size_t>(position)];
  // Runs before the frames are worked out, so what the callback changes in the device counts for
  // this same call.
  if (device.onStamps) device.onStamps();
  int32_t given = 0;
  if (device.framesPerCall > 0) {
    // The fraction is cut off: a frameRate of 30 gives 333333, which puts frame 3 at firstTime +
    // 999999. The rate must not be zero.
    const int64_t period = static_cast<int64_t>(10000000.0 / device.frameRate);
    const int64_t end = device.nextFrame + device.framesPerCall;
    given = std::min(capacity, device.framesPerCall);
    for (int32_t k = 0; k < given; ++k) {
      // A small buffer gets the newest frames. With nextFrame 10, framesPerCall 5 and capacity 3,
      // end is 15 and frames 12, 13 and 14 are given; 10 and 11 are skipped for good.
      const int64_t frame = end - given + k;
      const int64_t time = device.firstTime + frame * period;
      buffer[k] =
          FrameStamp{frame, time, time / 10, device.reserved ? device.reserved(frame, time) : 0};
    }
    device.nextFrame = end;
  } else {
    // Prepared stamps are not used up, so a repeated call gives them again. Of 8 stamps with holds
    // 5 and capacity 3, the last three are copied, in their stored order.
    size_t held = device.stamps.size();
    if (device.holds > 0) held = std::min(held, static_cast<size_t>(device.holds));
    given = static_cast<int32_t>(std::min(static_cast<size_t>(capacity), held));
    std::copy(device.stamps.end() - given, device.stamps.end(), buffer);
  }
  *count = device.overrideCount ? device.countOverride : given;
  // The result and an overridden count are independent of the buffer: a failure can come with
  // stamps, and the count can differ from the number written.
  return device.stampsResult;
}

// Hands out whole lines only. From "ab\ncd\n" a capacity of 4 takes "ab\n" and returns S_OK, as
// "cd\n" remains; S_FALSE means nothing is left. A line longer than the buffer stays, with length
// 0 and S_OK.
HRESULT FakeServer::TakeEvents(char* buffer, int32_t capacity, int32_t* length) {
  size_t taken = 0;
  for (size_t end; (end = events.find('\n', taken)) != std::string::npos &&
                   end + 1 <= static_cast<size_t>(capacity);) {
    taken = end + 1;
  }
  std::copy(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(taken), buffer);
  *length = static_cast<int32_t>(taken);
  events.erase(0, taken);
  return events.empty() ? S_FALSE : S_OK;
}

// The answer is the HRESULT stored in the device; calls with a bad position are counted too.
HRESULT FakeServer::HasCaptureTimes(int32_t position) {
  ++captureTimesCalls;
  if (position < 0 || static_cast<size_t>(position) >= frameSources.size()) return E_INVALIDARG;
  return frameSources[static_cast<size_t>(position)].hasCaptureTimes;
}
