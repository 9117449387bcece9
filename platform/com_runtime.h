// The COM runtime for Linux: apartments counted per thread, class objects
// registered in the process, and in-process servers found through the
// on-disk class registry ($XDG_CONFIG_HOME/tiklo/classes/{CLSID}, then each
// of $XDG_CONFIG_DIRS/tiklo/classes/{CLSID}), whose first line is the
// absolute path of a shared library exporting DllGetClassObject.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"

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

// What an in-process server library exports.
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// Also the type of DllUnregisterServer.
using DllRegisterServerFn = HRESULT (*)();
}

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

// "{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}": braced, upper case.
std::string GuidToString(const GUID& guid);
