// The application object: names the settings store, joins COM, runs the
// main dialog modally and, once it has ended and gone, leaves COM. There is
// no message loop of the application's own; the dialog's is the only one.
// SIGTERM, SIGINT and SIGHUP end the dialog as its close box does. The
// process ends with status 3 when an output file could not be written in
// full (the window named it), else 0.
#include <csignal>

#include <wx/app.h>
#include <wx/log.h>

#include "app/wx/settings_store.h"
#include "app/wx/tiklo_dlg.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"

namespace {

// Run by wx from the event loop, not in the signal's context: closing the
// window stops the logger and completes every file, and the program ends
// with the status the close box would give.
void CloseTopWindow(int signal) {
  wxWindow* top = wxTheApp->GetTopWindow();
  if (auto* dialog = dynamic_cast<CTikloDlg*>(top)) {
    dialog->CloseForSignal(signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP");
  } else if (top) {
    top->Close();
  }
}

}  // namespace

class CTikloApp : public wxApp {
 public:
  // The base OnInit is not run: it would parse the command line, and Tiklo
  // reads no arguments.
  bool OnInit() override {
    SetVendorName(kSettingsVendor);
    // wx's own messages go to standard error: in a box, they would hold
    // the start and every stop until someone clicked.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    return true;
  }

  int OnRun() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) SetSignalHandler(signal, CloseTopWindow);
    {
      CTikloDlg dialog(OpenSettingsStore(), SystemClock(), true);
      SetTopWindow(&dialog);
      dialog.ShowModal();
      SetTopWindow(nullptr);
    }
    CoUninitialize();
    return CTikloDlg::ExitStatus();
  }
};

wxIMPLEMENT_APP(CTikloApp);
