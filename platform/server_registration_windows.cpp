// Registration as any in-process server registers:
// Software\Classes\CLSID\{CLSID}\InprocServer32 names the DLL, with the
// threading model "Both". Machine-wide (HKLM) when allowed, else for the
// user (HKCU), so that regsvr32 works without administrator rights.
#include <windows.h>

#include <initializer_list>
#include <string>

#include "platform/com_runtime.h"
#include "platform/debug_output.h"
#include "platform/server_registration.h"

namespace {

// Widens the text char by char, which suits ASCII only.
std::wstring ClassKey(const GUID& clsid) {
  const std::string text = GuidToString(clsid);
  return L"Software\\Classes\\CLSID\\" + std::wstring(text.begin(), text.end());
}

// The full path of the DLL that holds `symbol`; "" when it cannot be found.
std::wstring LibraryPath(const void* symbol) {
  HMODULE library = nullptr;
  // The address stands in for a module name, and the reference count stays as it is, so there is
  // no handle to free afterwards.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(symbol), &library)) {
    return L"";
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(library, path, MAX_PATH);
  // A length equal to the buffer size means the path was cut short; it counts as not found, so
  // that a truncated path is never registered.
  if (length == 0 || length == MAX_PATH) return L"";
  return std::wstring(path, length);
}

LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
  // The size is in bytes and includes the terminating null: "Both" is 5 units of 2 bytes, so 10.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Writes the class key and its InprocServer32 subkey below root. Each step runs only if the ones
// before it succeeded, so the status returned is that of the first failure.
LSTATUS Register(HKEY root, const GUID& clsid, const std::wstring& path) {
  HKEY classKey = nullptr;
  LSTATUS status = RegCreateKeyExW(root, ClassKey(clsid).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                   &classKey, nullptr);
  if (status != ERROR_SUCCESS) return status;
  HKEY server = nullptr;
  // A null name sets the key's default value.
  status = SetText(classKey, nullptr, L"Tiklo device server");
  if (status == ERROR_SUCCESS) {
    status = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                             &server, nullptr);
  }
  if (status == ERROR_SUCCESS) {
    status = SetText(server, nullptr, path);
    if (status == ERROR_SUCCESS) status = SetText(server, L"ThreadingModel", L"Both");
    // server is open whenever this block is entered, so it is closed here whatever the two writes
    // returned.
    RegCloseKey(server);
  }
  RegCloseKey(classKey);
  return status;
}

}  // namespace

HRESULT RegisterServerLibrary(const GUID& clsid, const void* symbol, const char* who) {
  const std::wstring path = LibraryPath(symbol);
  if (path.empty()) {
    DebugPrintf("%s: cannot find the DLL's own path\n", who);
    return SELFREG_E_CLASS;
  }
  LSTATUS status = Register(HKEY_LOCAL_MACHINE, clsid, path);
  // Only a refusal for lack of rights leads to the user's hive; any other error is reported as it
  // came.
  if (status == ERROR_ACCESS_DENIED) status = Register(HKEY_CURRENT_USER, clsid, path);
  if (status != ERROR_SUCCESS) {
    DebugPrintf("%s: cannot write the registry (error %ld)\n", who, static_cast<long>(status));
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

// Both places, whichever holds an entry; none at all is no failure.
HRESULT UnregisterServerLibrary(const GUID& clsid, const char* who) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // Deletes the subkeys too, so InprocServer32 goes with the class key.
    const LSTATUS status = RegDeleteTreeW(root, ClassKey(clsid).c_str());
    // A refusal under HKLM is passed over, so that a user without administrator rights still gets
    // the entry under HKCU removed.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
        !(status == ERROR_ACCESS_DENIED && root == HKEY_LOCAL_MACHINE)) {
      DebugPrintf("%s: cannot remove the registry entry (error %ld)\n", who,
                  static_cast<long>(status));
      return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}
