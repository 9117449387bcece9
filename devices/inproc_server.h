// What every in-process device-server library is made of besides its
// devices: reference-counted COM objects counted as the library's live
// objects, the frame-source object, the server object's IUnknown and
// reserved slots, the class factory, and the answers of DllGetClassObject
// and DllCanUnloadNow. Each library links its own copy, so the counts are
// the library's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "platform/com_runtime.h"

// Objects of the library alive now, class factories included.
std::atomic<int>& LiveObjects();

// Reference counting and the live-object count for an object answering for
// IUnknown and one interface, `Id()`.
template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject() { ++LiveObjects(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() { --LiveObjects(); }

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

// A frame source's object: its nominal rate (S_FALSE while it is not known,
// 0 or less).
class RateSource final : public ComObject<IFrameSource> {
 public:
  explicit RateSource(double rate) : nominalRate(rate) {}

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetFrameRate(double* rate) override;

 private:
  const GUID& Id() const override { return IID_IFrameSource; }
  double nominalRate;
};

// The server object, answering for IDeviceServer and IFrameHistory: its
// IUnknown, its reserved slots and its place among the live objects. The
// library's server adds its devices.
class DeviceServerBase : public IDeviceServer, public IFrameHistory {
 public:
  DeviceServerBase() { ++LiveObjects(); }
  DeviceServerBase(const DeviceServerBase&) = delete;
  DeviceServerBase& operator=(const DeviceServerBase&) = delete;
  virtual ~DeviceServerBase() { --LiveObjects(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override;

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }

 protected:
  // The checks of GetFrameStamps on a server with `sources` frame sources:
  // clears the out values and answers S_OK when the call may go on to fill
  // the buffer, else the error to return.
  static HRESULT CheckStampsCall(int32_t position, size_t sources, const FrameStamp* buffer,
                                 int32_t capacity, int32_t* count, int64_t* spare1,
                                 int64_t* spare2);

 private:
  std::atomic<ULONG> refs{1};
};

// EnumDevices over one class's devices, each with a u16string `name` and
// `type`: describes the device at *index and moves the index on; S_FALSE
// past the end, E_INVALIDARG for a class without devices (null) or a
// negative index.
template <typename Device>
HRESULT DescribeDevice(const std::vector<Device>* devices, int32_t* index, DeviceInfo* info) {
  if (index == nullptr || info == nullptr) return E_POINTER;
  if (devices == nullptr || *index < 0) return E_INVALIDARG;
  if (static_cast<size_t>(*index) >= devices->size()) return S_FALSE;
  const Device& device = (*devices)[static_cast<size_t>(*index)];
  *info = DeviceInfo{};
  std::copy(device.name.begin(), device.name.end(), info->displayName);
  std::copy(device.type.begin(), device.type.end(), info->typeName);
  ++*index;
  return S_OK;
}

// Makes the library's server (its configuration read anew) and asks it for
// `iid`.
using CreateServerFn = HRESULT (*)(const GUID& iid, void** out);

// What DllGetClassObject answers: a class factory for CLSID_DeviceServer
// whose CreateInstance calls `create`.
HRESULT GetServerClassObject(const GUID& clsid, const GUID& iid, void** out, CreateServerFn create);
// What DllCanUnloadNow answers: S_OK when no object is alive and no lock held.
HRESULT CanUnloadServer();
