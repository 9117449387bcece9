// tiklo-uninstall.exe: the uninstall command the registry holds, for those
// that run it and wait (deployment tools, Add/Remove). NSIS's uninstaller
// started as it is runs a copy of itself from the temporary folder and ends
// at once with status 0, whatever the copy then does; run in place (_?=) it
// holds its own file open and cannot remove it. This program runs that copy
// with _?= its own folder, waits for it, removes it and ends with its status;
// the uninstaller moves this program's file out of the folder meanwhile (a
// running program can be moved, not deleted) to go at the next start.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

// As the uninstaller's own refusal: nothing was changed.
constexpr DWORD kNotStarted = 2;

bool Silent(std::wstring_view arguments) {
  for (size_t at = arguments.find(L"/S"); at != std::wstring_view::npos;
       at = arguments.find(L"/S", at + 1)) {
    const bool starts = at == 0 || arguments[at - 1] == L' ';
    const bool ends = at + 2 == arguments.size() || arguments[at + 2] == L' ';
    if (starts && ends) return true;
  }
  return false;
}

// Ends with kNotStarted, saying why unless the run is silent.
DWORD NotStarted(const wchar_t* what, bool silent) {
  if (!silent) {
    const std::wstring text = std::wstring(what) + L" (error " + std::to_wstring(GetLastError()) +
                              L"): Tiklo was not uninstalled.";
    MessageBoxW(nullptr, text.c_str(), L"Tiklo Uninstall", MB_OK | MB_ICONSTOP);
  }
  return kNotStarted;
}

// The copy goes with its folder, now or, where Windows still holds it, at
// the next start.
void Remove(const std::wstring& path, BOOL(WINAPI* remove)(LPCWSTR)) {
  if (!remove(path.c_str())) MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  const bool silent = Silent(arguments);
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    return NotStarted(L"This program's folder is unknown", silent);
  }
  const std::wstring folder(self, std::wstring_view(self, length).find_last_of(L'\\'));

  wchar_t temp[MAX_PATH];
  wchar_t unique[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp) == 0 || GetTempFileNameW(temp, L"tku", 0, unique) == 0) {
    return NotStarted(L"No temporary folder for the uninstaller", silent);
  }
  // A folder that is some process's current one cannot be removed: this
  // one's must not be the installation's (as when started from Explorer).
  SetCurrentDirectoryW(temp);
  // The unique name made as a file becomes the copy's folder.
  DeleteFileW(unique);
  if (!CreateDirectoryW(unique, nullptr)) {
    return NotStarted(L"No temporary folder for the uninstaller", silent);
  }
  const std::wstring copy = std::wstring(unique) + L"\\Uninstall.exe";
  if (!CopyFileW((folder + L"\\Uninstall.exe").c_str(), copy.c_str(), TRUE)) {
    const DWORD error = GetLastError();
    RemoveDirectoryW(unique);
    SetLastError(error);
    return NotStarted(L"The uninstaller could not be copied", silent);
  }

  // _?= last and unquoted, as the uninstaller reads it.
  std::wstring command = L"\"" + copy + L"\" " + arguments + L" _?=" + folder;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  DWORD status = kNotStarted;
  if (CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, unique,
                     &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    NotStarted(L"The uninstaller could not be started", silent);
  }
  Remove(copy, DeleteFileW);
  Remove(unique, RemoveDirectoryW);
  return static_cast<int>(status);
}
