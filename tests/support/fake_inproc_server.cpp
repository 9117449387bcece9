// Built once per SERVER_TAG; exports DllGetClassObject and
// TestServerLiveObjects only.
#include <atomic>

#include "platform/com_runtime.h"
#include "tests/support/fake_inproc_server.h"

namespace {

std::atomic<int> liveObjects{0};

// Base of the objects here: it counts references, and through its constructor and destructor keeps
// liveObjects, which TestServerLiveObjects reports. A new object starts with one reference, its
// creator's, and deletes itself when the last one goes.
template <typename Interface>
class Counted : public Interface {
 public:
  Counted() { ++liveObjects; }
  virtual ~Counted() { --liveObjects; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The result is kept in a local because refs is gone after the delete, and another thread may
    // change it before that.
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  HRESULT Answer(const GUID& iid, const GUID& own, void** out) {
    if (out == nullptr) return E_POINTER;
    if (!(iid == IID_IUnknown || iid == own)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs{1};
};

class Tagged final : public Counted<ITagged> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return Answer(iid, IID_ITagged, out);
  }
  char Tag() override { return SERVER_TAG[0]; }
};

class Factory final : public Counted<IClassFactory> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return Answer(iid, IID_IClassFactory, out);
  }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new object's first reference belongs to this method. If QueryInterface succeeds, Release
    // takes the count from 2 to 1, the caller's; if it fails, from 1 to 0, which deletes the
    // object.
    auto* object = new Tagged;
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT LockServer(int32_t) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID& clsid,
                                                                            const GUID& iid,
                                                                            void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_TestTagged)) return CLASS_E_CLASSNOTAVAILABLE;
  // Same hand-over as in CreateInstance: with an unsupported iid the factory is already deleted
  // when the error is returned.
  auto* factory = new Factory;
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) int TestServerLiveObjects() {
  return liveObjects;
}
