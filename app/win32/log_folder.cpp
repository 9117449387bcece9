/*
 * Moves the process into Documents\Tiklo when it was started in its installation folder, so that
 * relative file names opened later land there. The working folder and the executable's own folder
 * must both match the registered installation folder. A failed lookup yields an empty string,
 * which matches nothing, so the working folder then stays.
 */
#include "app/win32/log_folder.h"

#include "app/win32/windows_api.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace {

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tiklo";

// Stops at three characters, because "C:" without its separator means the drive's current folder,
// not its root: "C:\Tiklo\" becomes "C:\Tiklo", while "C:\" stays.
std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool SameFolder(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path too long for the buffer is cut and reported as the full buffer size, so that value
  // counts as failure too.
  if (size == 0 || size == MAX_PATH) return L"";
  std::wstring folder(path, size);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : WithoutTrailingSeparator(folder.substr(0, slash));
}

std::wstring InstallLocation() {
  wchar_t path[MAX_PATH] = {};
  DWORD size = sizeof path;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, path, &size) != ERROR_SUCCESS) {
    return L"";
  }
  return WithoutTrailingSeparator(path);
}

}  // namespace

std::wstring WorkingFolder() {
  // The first call's size includes the terminator; the second call's result does not, so the
  // resize drops it.
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  folder.resize(GetCurrentDirectoryW(size, folder.data()));
  return folder;
}

void EnterLogFolder() {
  const std::wstring installed = InstallLocation();
  if (!SameFolder(WithoutTrailingSeparator(WorkingFolder()), installed) ||
      !SameFolder(ExecutableFolder(), installed)) {
    return;
  }
  PWSTR documents = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &documents) != S_OK) {
    CoTaskMemFree(documents);
    return;
  }
  const std::wstring folder = std::wstring(documents) + L"\\Tiklo";
  CoTaskMemFree(documents);
  if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    SetCurrentDirectoryW(folder.c_str());
  }
}
