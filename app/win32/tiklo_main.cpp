// Tiklo.exe: the log folder entered (or, when it cannot be, a box that says
// so and the end: nothing is logged elsewhere unasked), the common controls,
// the settings store named after the executable, COM joined in the
// multithreaded apartment, the main dialog run modally; then everything
// undone in reverse.
#include "app/win32/windows_api.h"

#include <commctrl.h>

#include "app/win32/log_folder.h"
#include "app/win32/registry_profile.h"
#include "app/win32/tiklo_win_dlg.h"
#include "dialog/dialog_controller.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (const std::wstring error = EnterLogFolder(); !error.empty()) {
    const std::string caption = kInitErrorCaption;
    MessageBoxW(nullptr, error.c_str(), std::wstring(caption.begin(), caption.end()).c_str(),
                MB_OK | MB_ICONERROR);
    return 1;
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  RegistryProfile settings(RunningApplicationName());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // failure is decided where the server is made
  {
    TikloDialog dialog(settings, SystemClock());
    dialog.DoModal();
  }
  CoUninitialize();
  return 0;
}
