// The COM stand-in for Linux: identifiers, result codes, IUnknown and
// IClassFactory laid out as on 64-bit Windows so that a server built
// elsewhere plugs in, and a runtime with apartments counted per thread,
// class objects registered in the process, and in-process servers found
// through the on-disk class registry ($XDG_CONFIG_HOME/tiklo/classes/{CLSID},
// then each of $XDG_CONFIG_DIRS/tiklo/classes/{CLSID}), whose first line is
// the absolute path of a shared library exporting DllGetClassObject.
// Included through platform/com.h.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;

// 16 bytes: the registry form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND): a server library that cannot be loaded.
constexpr HRESULT HRESULT_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007Eu);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

// {00000000-0000-0000-C000-000000000046}
// clang-format off
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                               {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// No virtual destructor and nothing but the three operations, so that
// slot N is entry N of the vtable. Objects end themselves in Release.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;  // slot 0
  virtual ULONG AddRef() = 0;                                        // slot 1
  virtual ULONG Release() = 0;                                       // slot 2
};
// clang-format on

constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_ALL = 0x17;
constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

// {00000001-0000-0000-C000-000000000046}
// clang-format off
constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;  // 3
  virtual HRESULT LockServer(int32_t lock) = 0;                                       // 4
};
// clang-format on

// S_OK for the thread's first initialisation, S_FALSE for the ones after;
// every call is ended by one CoUninitialize. Libraries loaded from the
// registry stay loaded until the process ends.
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// When the process's last initialisation ends, class objects still
// registered are revoked.
void CoUninitialize();
// Class objects registered in the process first, then the registry on disk.
// *out is set to the object, or to null on every failure. CO_E_NOTINITIALIZED
// on a thread without COM; REGDB_E_CLASSNOTREG for a class not registered;
// HRESULT_MOD_NOT_FOUND when its library cannot be loaded (a relative path
// included) and CO_E_ERRORINDLL when it exports no DllGetClassObject (the
// reason goes to the debug output); otherwise the server's result.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t context, const GUID& iid,
                         void** out);
// Holds a reference on factory (which must answer for IClassFactory) until
// revoked; *cookie names the registration. context and flags are not examined.
HRESULT CoRegisterClassObject(const GUID& clsid, IUnknown* factory, uint32_t context,
                              uint32_t flags, uint32_t* cookie);
// E_INVALIDARG for a cookie that names no registration.
HRESULT CoRevokeClassObject(uint32_t cookie);

// Marks what a server library exports.
#define DLL_EXPORT extern "C" __attribute__((visibility("default")))
