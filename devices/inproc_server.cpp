/*
 * Creation runs from GetServerClassObject to a factory, whose CreateInstance hands over to the
 * library's own create function. Living objects count themselves in LiveObjects, while LockServer
 * keeps a separate count, and CanUnloadServer needs both at zero. DeviceServerBase does its own
 * reference counting because it answers for two interfaces, where ComObject takes one.
 */
#include "devices/inproc_server.h"

namespace {

std::atomic<int> serverLocks{0};

class ServerFactory final : public ComObject<IClassFactory> {
 public:
  explicit ServerFactory(CreateServerFn create) : create(create) {}

  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create(iid, out);
  }
  HRESULT LockServer(int32_t lock) override {
    // Any nonzero value adds a lock, so two locks and one unlock leave 1 and CanUnloadServer still
    // answers S_FALSE.
    serverLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_IClassFactory; }
  CreateServerFn create;
};

}  // namespace

std::atomic<int>& LiveObjects() {
  static std::atomic<int> live{0};
  return live;
}

HRESULT RateSource::GetFrameRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = nominalRate;
  return nominalRate > 0 ? S_OK : S_FALSE;
}

HRESULT DeviceServerBase::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Both bases carry an IUnknown; always answering with the IDeviceServer one keeps the pointer
  // equal for identity comparisons.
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

ULONG DeviceServerBase::Release() {
  // Kept in a local because refs is gone after the delete.
  ULONG left = --refs;
  if (left == 0) delete this;
  return left;
}

HRESULT DeviceServerBase::CheckStampsCall(int32_t position, size_t sources,
                                          const FrameStamp* buffer, int32_t capacity,
                                          int32_t* count, int64_t* spare1, int64_t* spare2) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  if (spare1 != nullptr) *spare1 = 0;
  if (spare2 != nullptr) *spare2 = 0;
  if (position < 0 || static_cast<size_t>(position) >= sources || capacity <= 0) {
    return E_INVALIDARG;
  }
  return buffer == nullptr ? E_POINTER : S_OK;
}

HRESULT GetServerClassObject(const GUID& clsid, const GUID& iid, void** out,
                             CreateServerFn create) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_DeviceServer)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new ServerFactory(create);
  HRESULT hr = factory->QueryInterface(iid, out);
  // Drops the construction reference: after a successful query the count goes 2 to 1, the
  // caller's; after a refused one it goes 1 to 0 and the factory is deleted.
  factory->Release();
  return hr;
}

HRESULT CanUnloadServer() { return LiveObjects() == 0 && serverLocks == 0 ? S_OK : S_FALSE; }
