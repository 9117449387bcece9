// Registration as any in-process server registers:
// Software\Classes\CLSID\{CLSID}\InprocServer32 names this DLL, with the
// threading model "Both". Machine-wide (HKLM) when allowed, else for the
// user (HKCU), so that regsvr32 works without administrator rights.
#include <windows.h>

#include <initializer_list>
#include <string>

#include "devices/device_server.h"
#include "platform/com_runtime.h"
#include "platform/debug_output.h"

namespace {

// The class ID's text is plain ASCII, so widening it character by character is exact.
std::wstring ClassKey() {
  const std::string clsid = GuidToString(CLSID_DeviceServer);
  return L"Software\\Classes\\CLSID\\" + std::wstring(clsid.begin(), clsid.end());
}

// This DLL's full path; "" when it cannot be found.
std::wstring OwnPath() {
  HMODULE self = nullptr;
  // The address of a function in this module finds the DLL itself, where a null module name would
  // give the host program. The reference count stays unchanged, so there is no handle to free.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ClassKey), &self)) {
    return L"";
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  // A path that does not fit is cut and reported as MAX_PATH characters; refusing that length
  // keeps a truncated path out of the registry.
  if (length == 0 || length == MAX_PATH) return L"";
  return std::wstring(path, length);
}

// The size is in bytes and takes in the terminating null: "Both" gives (4 + 1) * 2 = 10.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Writes the class key and its server subkey under `root`. The first failing status skips the
// steps after it and is returned, so that the caller can tell a denied access from other errors.
LSTATUS Register(HKEY root, const std::wstring& path) {
  HKEY classKey = nullptr;
  LSTATUS status = RegCreateKeyExW(root, ClassKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                   &classKey, nullptr);
  if (status != ERROR_SUCCESS) return status;
  HKEY server = nullptr;
  // A null value name sets the key's default value, here the readable description.
  status = SetText(classKey, nullptr, L"Tiklo simulated device server");
  if (status == ERROR_SUCCESS) {
    status = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                             &server, nullptr);
  }
  // `server` is open only when its creation succeeded, so it is used and closed in this branch
  // alone.
  if (status == ERROR_SUCCESS) {
    status = SetText(server, nullptr, path);
    if (status == ERROR_SUCCESS) status = SetText(server, L"ThreadingModel", L"Both");
    RegCloseKey(server);
  }
  RegCloseKey(classKey);
  return status;
}

}  // namespace

DLL_EXPORT HRESULT DllRegisterServer() {
  const std::wstring path = OwnPath();
  if (path.empty()) {
    DebugOutput("simserver: cannot find the DLL's own path\n");
    return SELFREG_E_CLASS;
  }
  LSTATUS status = Register(HKEY_LOCAL_MACHINE, path);
  // Only a denied access leads to the user's hive; another error under HKLM is reported as it is.
  if (status == ERROR_ACCESS_DENIED) status = Register(HKEY_CURRENT_USER, path);
  if (status != ERROR_SUCCESS) {
    DebugPrintf("simserver: cannot write the registry (error %ld)\n", static_cast<long>(status));
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

// Both places, whichever holds an entry; none at all is no failure.
DLL_EXPORT HRESULT DllUnregisterServer() {
  // A denied HKLM is passed over, so a user without administrator rights can still remove the HKCU
  // entry; a denial under HKCU is a failure.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const LSTATUS status = RegDeleteTreeW(root, ClassKey().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
        !(status == ERROR_ACCESS_DENIED && root == HKEY_LOCAL_MACHINE)) {
      DebugPrintf("simserver: cannot remove the registry entry (error %ld)\n",
                  static_cast<long>(status));
      return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}
