/*
 * Settles the working folder at start, since the log files go there. EnterLogFolder compares the
 * working folder and the executable's folder with the registered installation folder, and only
 * when both match does it look up Documents and pass it to EnterFolderIn. The lookup helpers
 * return an empty string for "not found", while the two Enter functions return one for success.
 */
#include "app/win32/log_folder.h"

#include "app/win32/windows_api.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace {

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tiklo";

std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool SameFolder(const std::wstring& a, const std::wstring& b) {
  // An empty path matches nothing, so without an InstallLocation the working folder is left alone.
  // TRUE ignores case.
  return !a.empty() && CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (size == 0 || size == MAX_PATH) return L"";
  std::wstring folder(path, size);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : WithoutTrailingSeparator(folder.substr(0, slash));
}

std::wstring InstallLocation() {
  wchar_t path[MAX_PATH] = {};
  // In bytes, as RegGetValueW counts; a value too long for the buffer fails and reads as no
  // installation.
  DWORD size = sizeof path;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, path, &size) != ERROR_SUCCESS) {
    return L"";
  }
  return WithoutTrailingSeparator(path);
}

// The system's text for an error code (a Win32 error or an HRESULT), without
// its line end.
std::wstring SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The pointer stays null when the system has no text for the code; the fallback below then
  // gives, say, "error 5".
  std::wstring message(text != nullptr ? text : L"", size);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) message = L"error " + std::to_wstring(code);
  return message;
}

}  // namespace

std::wstring WorkingFolder() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  // The first call counts the terminating null and the second does not, so this resize drops it.
  folder.resize(GetCurrentDirectoryW(size, folder.data()));
  return folder;
}

std::wstring EnterFolderIn(const std::wstring& parent) {
  const std::wstring folder = parent + L"\\Tiklo";
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return L"Can't make the log folder " + folder + L": " + SystemMessage(GetLastError());
  }
  // What exists may be a file of that name.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  // Attributes that cannot be read pass this test; the attempt to enter the folder then decides.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return L"Can't make the log folder " + folder + L": a file has that name";
  }
  if (!SetCurrentDirectoryW(folder.c_str())) {
    return L"Can't enter the log folder " + folder + L": " + SystemMessage(GetLastError());
  }
  return L"";
}

std::wstring EnterLogFolder() {
  const std::wstring installed = InstallLocation();
  if (!SameFolder(WithoutTrailingSeparator(WorkingFolder()), installed) ||
      !SameFolder(ExecutableFolder(), installed)) {
    return L"";
  }
  PWSTR documents = nullptr;
  const HRESULT found =
      SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &documents);
  // Copied before the free below, which is due on failure as well.
  const std::wstring parent = found == S_OK ? documents : L"";
  CoTaskMemFree(documents);
  if (found != S_OK) {
    return L"Can't find the Documents folder for the log files: " +
           SystemMessage(static_cast<DWORD>(found));
  }
  return EnterFolderIn(parent);
}
