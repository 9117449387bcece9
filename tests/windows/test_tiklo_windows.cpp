// Tiklo.exe as a user runs it, under a display: a renamed copy (settings of
// its own) logs the simulator registered by regsvr32, opens its About box
// from the system menu, and ends on Esc or its close box with every file
// complete; the windows open centred, the dialog keeps its size as a
// minimum and the About texts fit.
#include <share.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/windows/windows_process.h"

namespace {

constexpr char kCopyName[] = "TikloSmoke";
const std::string kCopyKey = std::string("Software\\Brenmark\\") + kCopyName;

int LineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

DWORD StoredDword(const char* entry) {
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof value;
  RegGetValueA(HKEY_CURRENT_USER, (kCopyKey + "\\Main").c_str(), entry, RRF_RT_REG_DWORD, nullptr,
               &value, &size);
  return value;
}

// Polls `done` every 50 ms for at most `seconds`.
template <typename Done>
bool WaitFor(Done done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A top-level window of `process` with the caption `title`; null when none.
HWND WindowOf(DWORD process, const wchar_t* title) {
  struct Search {
    DWORD process;
    const wchar_t* title;
    HWND found;
  } search{process, title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t text[64] = {};
        GetWindowTextW(window, text, 64);
        if (owner == s->process && std::wstring(text) == s->title) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Starts the renamed copy of Tiklo.exe in the current folder, not waiting.
bool StartCopy(PROCESS_INFORMATION* process) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  std::string line = std::string(kCopyName) + ".exe";
  return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, process);
}

POINT Centre(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Every text of `about` at least as wide as it measures in the dialogs'
// font (8 point "MS Shell Dlg" at the screen's DPI).
void ExpectTextsFit(HWND about) {
  HDC dc = GetDC(nullptr);
  const HFONT font = CreateFontW(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL,
                                 FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Shell Dlg");
  const HGDIOBJ before = SelectObject(dc, font);
  int texts = 0;
  for (HWND child = GetWindow(about, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t type[16] = {}, text[256] = {};
    GetClassNameW(child, type, 16);
    const int length = GetWindowTextW(child, text, 256);
    const bool icon = (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
    if (std::wstring(type) != L"Static" || icon) continue;
    ++texts;
    SIZE measured{};
    GetTextExtentPoint32W(dc, text, length, &measured);
    RECT place;
    GetClientRect(child, &place);
    EXPECT_GE(place.right, measured.cx) << "text " << texts;
  }
  EXPECT_EQ(texts, 2);
  SelectObject(dc, before);
  DeleteObject(font);
  ReleaseDC(nullptr, dc);
}

class TikloWindowsTest : public ::testing::Test {
 protected:
  TikloWindowsTest() {
    SetEnv("APPDATA", dir.path().c_str());
    RegDeleteTreeA(HKEY_CURRENT_USER, kCopyKey.c_str());
    EXPECT_EQ(Regsvr32("", SIMSERVER_PATH).exitCode, 0u);
    // Rows every second; a stored threshold between entries, capture on.
    const DWORD period = 1, threshold = 15, check = 7;
    const std::string main = kCopyKey + "\\Main";
    RegSetKeyValueA(HKEY_CURRENT_USER, main.c_str(), "PeriodSec", REG_DWORD, &period, 4);
    RegSetKeyValueA(HKEY_CURRENT_USER, main.c_str(), "StepMS", REG_DWORD, &threshold, 4);
    RegSetKeyValueA(HKEY_CURRENT_USER, main.c_str(), "CheckStep", REG_DWORD, &check, 4);
    std::filesystem::copy_file(WindowsPath(TIKLO_PATH), std::string(kCopyName) + ".exe");
  }
  ~TikloWindowsTest() override {
    EXPECT_EQ(Regsvr32("/u ", SIMSERVER_PATH).exitCode, 0u);
    RegDeleteTreeA(HKEY_CURRENT_USER, kCopyKey.c_str());
  }

  ScopedTempDir dir;
};

TEST_F(TikloWindowsTest, LogsShowsAboutAndEndsWithTheFilesComplete) {
  const struct {
    const char* how;
    bool escape;  // else the close box (WM_CLOSE) while the About box is up
  } endings[] = {{"Esc", true}, {"close box", false}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    std::filesystem::remove("times.csv");
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartCopy(&process));
    HWND main = nullptr;
    const bool logging = WaitFor(
        [&] {
          main = WindowOf(process.dwProcessId, L"Tiklo");
          return main != nullptr && LineCount(ReadFile("times.csv")) >= 3;
        },
        30);
    EXPECT_TRUE(logging);
    if (logging) {
      // The stored values the lists do not hold are said above the status.
      wchar_t status[1024] = {};
      GetDlgItemTextW(main, 1000, status, 1024);
      EXPECT_EQ(std::wstring(status).rfind(
                    L"Setting Main/StepMS=15 is not 1, 2, 3, 5, 10, 20 or 40 ms; 10 is used\r\n"
                    L"Setting Main/CheckStep=7 is not 0 or 1; step checking is on\r\n0: ",
                    0),
                0u);
      // Opened centred on the screen; it cannot be made smaller than that.
      const POINT centre = Centre(main);
      EXPECT_LE(std::abs(centre.x - GetSystemMetrics(SM_CXSCREEN) / 2), 1);
      EXPECT_LE(std::abs(centre.y - GetSystemMetrics(SM_CYSCREEN) / 2), 1);
      RECT opened, shrunk;
      GetWindowRect(main, &opened);
      SetWindowPos(main, nullptr, 0, 0, 116, 32, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      GetWindowRect(main, &shrunk);
      EXPECT_EQ(shrunk.right - shrunk.left, opened.right - opened.left);
      EXPECT_EQ(shrunk.bottom - shrunk.top, opened.bottom - opened.top);
      // The system menu's About item: its box opens, and OK closes it.
      PostMessageW(main, WM_SYSCOMMAND, 16, 0);
      // A modal box is shown once its initialisation (its texts fitted, the
      // box centred) is done; before that its window exists but may lack
      // its texts.
      HWND about = nullptr;
      EXPECT_TRUE(WaitFor(
          [&] {
            about = WindowOf(process.dwProcessId, L"About Tiklo");
            return about != nullptr && IsWindowVisible(about);
          },
          20));
      if (about != nullptr) {
        const POINT aboutCentre = Centre(about), mainCentre = Centre(main);
        EXPECT_LE(std::abs(aboutCentre.x - mainCentre.x), 1);
        EXPECT_LE(std::abs(aboutCentre.y - mainCentre.y), 1);
        ExpectTextsFit(about);
        if (ending.escape) PostMessageW(about, WM_COMMAND, IDOK, 0);
      }
      if (ending.escape) {
        EXPECT_TRUE(
            WaitFor([&] { return WindowOf(process.dwProcessId, L"About Tiklo") == nullptr; }, 20));
        // Logging went on meanwhile: the About box's modal loop runs the timer.
        const int rows = LineCount(ReadFile("times.csv"));
        EXPECT_TRUE(WaitFor([&] { return LineCount(ReadFile("times.csv")) > rows; }, 10));
        // Esc where the focus is: the dialog turns it into IDCANCEL.
        HWND focus = GetDlgItem(main, 1004);
        PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(focus, WM_KEYUP, VK_ESCAPE, 0);
      } else {
        PostMessageW(main, WM_CLOSE, 0, 0);
      }
    }
    const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(ended);

    const std::string times = ReadFile("times.csv");
    EXPECT_EQ(times.rfind("GetTickCount;steady;sys_time;  NTP; Cam A;#;", 0), 0u) << times;
    EXPECT_EQ(times.substr(times.size() - 2), "\r\n");
    // Stopping wrote each device's last statistics row.
    EXPECT_GE(LineCount(ReadFile("Stat_Cam_A.csv")), 2);
    // The stored 15 ms selected 10 ms, and capture was armed at it; the
    // stored values stay as the user left them.
    EXPECT_TRUE(FileExists("Time10ms_Cam_A.csv"));
    EXPECT_EQ(StoredDword("StepMS"), 15u);
    EXPECT_EQ(StoredDword("CheckStep"), 7u);
  }
}

// times.csv held by another writer: the box gives the reason (who holds
// it) and the folder, and the program ends when it is closed.
TEST_F(TikloWindowsTest, TimesCsvThatCannotBeOpenedIsNamedWithItsHolderAndFolder) {
  for (const bool byTiklo : {false, true}) {
    SCOPED_TRACE(byTiklo ? "another Tiklo" : "another program");
    std::filesystem::remove("times.csv");
    std::FILE* other = nullptr;
    PROCESS_INFORMATION first{};
    std::wstring reason = L"in use by another program";
    if (byTiklo) {
      ASSERT_TRUE(StartCopy(&first));
      EXPECT_TRUE(WaitFor([] { return LineCount(ReadFile("times.csv")) >= 1; }, 30));
      reason = L"in use by another Tiklo (" +
               std::wstring(std::begin(kCopyName), std::end(kCopyName) - 1) + L".exe, process " +
               std::to_wstring(first.dwProcessId) + L")";
    } else {
      other = _fsopen("times.csv", "at", _SH_DENYNO);
      ASSERT_NE(other, nullptr);
    }
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartCopy(&process));
    HWND box = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (box = WindowOf(process.dwProcessId, L"Tiklor Init")); }, 30));
    if (box != nullptr) {
      wchar_t text[512] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 512);  // the message box's text
      const std::wstring folder = std::filesystem::current_path().wstring();
      EXPECT_EQ(std::wstring(text),
                L"Can't open output CSV-file : " + reason + L"\r\n\r\nLog folder: " + folder);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    for (PROCESS_INFORMATION* started : {&process, &first}) {
      if (started->hProcess == nullptr) continue;
      if (started == &first) PostMessageW(WindowOf(first.dwProcessId, L"Tiklo"), WM_CLOSE, 0, 0);
      const bool ended = WaitForSingleObject(started->hProcess, 30000) == WAIT_OBJECT_0;
      if (!ended) TerminateProcess(started->hProcess, 255);
      WaitForSingleObject(started->hProcess, INFINITE);
      CloseHandle(started->hThread);
      CloseHandle(started->hProcess);
      EXPECT_TRUE(ended);
    }
    if (other != nullptr) std::fclose(other);
  }
}

// Started in its installation folder, Tiklo.exe logs in Documents\Tiklo; a
// file of that name there is said in a box, and nothing is logged in the
// installation folder. Documents and the installation are this test's
// folder's, for the test's time.
TEST_F(TikloWindowsTest, ADocumentsTikloThatCannotBeMadeIsSaid) {
  const std::wstring here = std::filesystem::current_path().wstring();
  const wchar_t* const uninstallKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tiklo";
  const wchar_t* const shellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  wchar_t earlier[MAX_PATH] = {};
  DWORD earlierSize = sizeof earlier;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, shellFolders, L"Personal",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, earlier,
                         &earlierSize),
            ERROR_SUCCESS);
  const std::wstring documents = here + L"\\Documents";
  std::filesystem::create_directory(documents);
  std::ofstream(std::filesystem::path(documents + L"\\Tiklo")) << "not a folder";
  const auto size = [](const std::wstring& text) {
    return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  };
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, uninstallKey, L"InstallLocation", REG_SZ,
                            here.c_str(), size(here)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, shellFolders, L"Personal", REG_EXPAND_SZ,
                            documents.c_str(), size(documents)),
            ERROR_SUCCESS);
  PROCESS_INFORMATION process{};
  const bool started = StartCopy(&process);
  HWND box = nullptr;
  if (started) {
    EXPECT_TRUE(WaitFor([&] { return (box = WindowOf(process.dwProcessId, L"Tiklor Init")); }, 30));
  }
  if (box != nullptr) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);
    EXPECT_EQ(std::wstring(text),
              L"Can't make the log folder " + documents + L"\\Tiklo: a file has that name");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  DWORD exitCode = 0;
  if (started) {
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 255);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  RegSetKeyValueW(HKEY_CURRENT_USER, shellFolders, L"Personal", REG_EXPAND_SZ, earlier,
                  size(earlier));
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstallKey, KEY_WOW64_64KEY, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(exitCode, 1u);
  EXPECT_FALSE(FileExists("times.csv"));
}

}  // namespace
