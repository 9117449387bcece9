#include "platform/com_runtime.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/config_dirs.h"
#include "platform/debug_output.h"

namespace {

struct Registration {
  uint32_t cookie;
  GUID clsid;
  IUnknown* object;  // one reference held until revoked
};

struct Runtime {
  std::mutex mutex;
  int initialisations = 0;  // over all threads
  uint32_t nextCookie = 1;
  std::vector<Registration> registrations;
  // Never unloaded: a server's objects may outlive any bookkeeping of ours,
  // and unloading code that still has live objects would be fatal.
  std::map<std::string, DllGetClassObjectFn> libraries;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

thread_local int threadInitialisations = 0;

// The first line of the first registry file found for the class; "" and
// *found false when there is none.
std::string FindRegisteredPath(const std::string& name, std::string* file, bool* found) {
  std::vector<std::string> dirs;
  std::string user = UserConfigDir();
  if (!user.empty()) dirs.push_back(user);
  for (const std::string& dir : SystemConfigDirs()) dirs.push_back(dir);
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/tiklo/classes/" + name;
    std::ifstream in(candidate);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *file = candidate;
    *found = true;
    return line;
  }
  *found = false;
  return "";
}

// The library's class-object entry point, loading it on first use; null
// (with the reason on the debug output and in *hr) when it cannot serve.
DllGetClassObjectFn LoadServer(const std::string& path, const std::string& file, HRESULT* hr) {
  *hr = HRESULT_MOD_NOT_FOUND;
  Runtime& rt = TheRuntime();
  {
    std::lock_guard lock(rt.mutex);
    auto known = rt.libraries.find(path);
    if (known != rt.libraries.end()) return known->second;
  }
  if (path.empty() || path[0] != '/') {
    DebugPrintf("COM: %s: '%s' is not an absolute path\n", file.c_str(), path.c_str());
    return nullptr;
  }
  // Loaded without the lock held: a library's initialisers may call into COM.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    DebugPrintf("COM: %s: cannot load '%s': %s\n", file.c_str(), path.c_str(), dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
  if (entry == nullptr) {
    DebugPrintf("COM: %s: '%s' does not export DllGetClassObject\n", file.c_str(), path.c_str());
    dlclose(library);
    *hr = CO_E_ERRORINDLL;
    return nullptr;
  }
  std::lock_guard lock(rt.mutex);
  rt.libraries.emplace(path, entry);  // a racing load of the same file found the same entry
  return entry;
}

// The class's factory with one reference for the caller, or null.
HRESULT GetClassFactory(const GUID& clsid, IClassFactory** factory) {
  *factory = nullptr;
  IUnknown* registered = nullptr;
  {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    for (const Registration& r : rt.registrations) {
      if (r.clsid == clsid) {
        registered = r.object;
        registered->AddRef();
        break;
      }
    }
  }
  if (registered != nullptr) {
    HRESULT hr = registered->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(factory));
    registered->Release();
    if (FAILED(hr)) *factory = nullptr;
    return hr;
  }

  std::string name = GuidToString(clsid);
  std::string file;
  bool found = false;
  std::string path = FindRegisteredPath(name, &file, &found);
  if (!found) return REGDB_E_CLASSNOTREG;
  HRESULT hr = S_OK;
  DllGetClassObjectFn entry = LoadServer(path, file, &hr);
  if (entry == nullptr) return hr;
  hr = entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
  if (FAILED(hr)) *factory = nullptr;
  return hr;
}

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t) {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  ++rt.initialisations;
  return threadInitialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (threadInitialisations == 0) return;
  --threadInitialisations;
  std::vector<Registration> revoked;
  {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    if (--rt.initialisations == 0) revoked.swap(rt.registrations);
  }
  // Released outside the lock: a final Release may call back into us.
  for (const Registration& r : revoked) r.object->Release();
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t context, const GUID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (threadInitialisations == 0) return CO_E_NOTINITIALIZED;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  IClassFactory* factory = nullptr;
  HRESULT hr = GetClassFactory(clsid, &factory);
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_UNEXPECTED;  // a server claiming success with nothing
  hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT CoRegisterClassObject(const GUID& clsid, IUnknown* factory, uint32_t, uint32_t,
                              uint32_t* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (factory == nullptr) return E_INVALIDARG;
  if (threadInitialisations == 0) return CO_E_NOTINITIALIZED;
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  factory->AddRef();
  *cookie = rt.nextCookie++;
  rt.registrations.push_back({*cookie, clsid, factory});
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  IUnknown* object = nullptr;
  {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    for (auto it = rt.registrations.begin(); it != rt.registrations.end(); ++it) {
      if (it->cookie == cookie) {
        object = it->object;
        rt.registrations.erase(it);
        break;
      }
    }
  }
  if (object == nullptr) return E_INVALIDARG;
  object->Release();
  return S_OK;
}

std::string RegisteredServerLibrary(const GUID& clsid) {
  {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    for (const Registration& r : rt.registrations) {
      if (r.clsid == clsid) return "";
    }
  }
  std::string file;
  bool found = false;
  return FindRegisteredPath(GuidToString(clsid), &file, &found);
}

std::string GuidToString(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}
