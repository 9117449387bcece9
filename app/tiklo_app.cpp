// The application object: names the settings store, joins COM, runs the
// main dialog modally and, once it has ended and gone, leaves COM. There is
// no message loop of the application's own; the dialog's is the only one.

#include <wx/app.h>

#include "app/settings_store.h"
#include "app/tiklo_dlg.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"

class CTikloApp : public wxApp {
 public:
  // The base OnInit is not run: it would parse the command line, and Tiklo
  // reads no arguments.
  bool OnInit() override {
    SetVendorName(kSettingsVendor);
    return true;
  }

  int OnRun() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      CTikloDlg dialog(OpenSettingsStore(), SystemClock());
      SetTopWindow(&dialog);
      dialog.ShowModal();
      SetTopWindow(nullptr);
    }
    CoUninitialize();
    return 0;
  }
};

wxIMPLEMENT_APP(CTikloApp);
