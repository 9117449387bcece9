#include "app/wx/tiklo_dlg.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <wx/accel.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
// After msgdlg.h, which declares its base.
#include <wx/generic/msgdlgg.h>
#include <wx/thread.h>

#include "app/wx/about_box.h"
#include "app/wx/app_icon.h"
#include "logger/settings_tables.h"
#include "platform/debug_output.h"
#include "platform/output_file.h"

namespace {

// As tiklo-cli's: an output file could not be written in full.
constexpr int kExitWriteFailed = 3;

// Section "Main": where the window serves Prometheus metrics, ADDRESS:PORT.
constexpr char kMetricsEntry[] = "Metrics";

// The logger's texts are 8-bit, and the 8-bit encoding is UTF-8 (device
// names included), whatever the process's locale.
wxString FromLoggerText(const std::string& text) {
  return wxString::FromUTF8(text.data(), text.size());
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CTikloDlg, wxDialog)
  EVT_INIT_DIALOG(CTikloDlg::OnInitDialog)
  EVT_MENU(IDM_ABOUTBOX, CTikloDlg::OnSysCommand)
  EVT_CONTEXT_MENU(CTikloDlg::OnContextMenu)
  EVT_CHAR_HOOK(CTikloDlg::OnCharHook)
  EVT_CLOSE(CTikloDlg::OnClose)
  EVT_TIMER(wxID_ANY, CTikloDlg::OnTimer)  // a tick, or the watch's look
  EVT_CHOICE(IDC_PERIOD, CTikloDlg::OnPeriodSelChange)
  EVT_CHECKBOX(IDC_STEP_CHECK, CTikloDlg::OnStepCheckClicked)
wxEND_EVENT_TABLE()
    // clang-format on

    CTikloDlg::CTikloDlg(SettingsStore store, const Clock& clock, bool ticksOnServerThread)
    : wxDialog(nullptr, IDD_TIKLO_DIALOG, "Tiklo", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMINIMIZE_BOX |
                   wxDIALOG_NO_PARENT),
      settings(std::move(store)),
      icons(TikloIcons()),
      tickTimer(this, kTickTimerId),
      watchTimer(this, kWatchTimerId),
      logger(*this, clock),
      controller(*this, settings, logger),
      ticks(logger, *this, clock, ticksOnServerThread) {
  logger.SetIdentity("tiklo", TIKLO_VERSION);
  // Fixed positions in dialog units and no sizer: resizing the window moves
  // nothing. A drop-down list keeps its natural height (the template's is
  // that of the opened list) and is widened to show its longest entry, since
  // GTK's arrow and padding take more room than the template allows.
  const auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
  const auto size = [this](int w, int h) { return ConvertDialogToPixels(wxSize(w, h)); };
  const auto dropDownList = [this](int id, wxPoint pos, int width,
                                   const std::vector<wxString>& entries) {
    auto* list = new wxChoice(this, id, pos, wxDefaultSize, entries.size(), entries.data());
    list->SetSize(std::max(width, list->GetBestSize().x), -1);
    list->Clear();
    return list;
  };

  std::vector<wxString> periods;
  for (int seconds : kPeriodSeconds) periods.push_back(PeriodEntryText(seconds));
  std::vector<wxString> thresholds;
  for (int ms : kThresholdsMs) thresholds.push_back(ThresholdEntryText(ms));

  periodList = dropDownList(IDC_PERIOD, at(7, 7), size(98, 30).x, periods);
  stepCheck =
      new wxCheckBox(this, IDC_STEP_CHECK, "Write time step over", at(133, 8), size(81, 10));
  thresholdList = dropDownList(IDC_THRESHOLD, at(217, 7), size(33, 68).x, thresholds);
  // wxGTK draws no border around a static text, so a bordered window holds
  // it; the frame is no tab stop.
  auto* statusFrame = new wxWindow(this, wxID_ANY, at(7, 26), size(243, 80), wxBORDER_SIMPLE);
  statusFrame->DisableFocusFromKeyboard();
  const wxSize inset(2, 1);
  status = new wxStaticText(statusFrame, IDC_STATUS, "...", wxPoint(inset.x, inset.y),
                            statusFrame->GetClientSize() - 2 * inset, wxST_NO_AUTORESIZE);
  // The template's right margin stays when the threshold list is wider.
  const wxSize client = size(257, 113);
  SetClientSize(std::max(client.x, thresholdList->GetRect().GetRight() + 1 + size(7, 0).x),
                client.y);
}

CTikloDlg::~CTikloDlg() { controller.Stop(Reason()); }

int CTikloDlg::ExitStatus() { return OutputFailureCount() > 0 ? kExitWriteFailed : 0; }

StopReason CTikloDlg::Reason() const {
  StopReason reason;
  reason.kind = stopKind;
  reason.signal = stopSignal;
  reason.exitStatus = &CTikloDlg::ExitStatus;
  return reason;
}

void CTikloDlg::CloseForSignal(const char* name) {
  stopKind = StopKind::kSignal;
  stopSignal = name;
  if (openBox != nullptr) {
    // Closing the window now would end the box's loop, not the dialog's.
    closeAfterBox = true;
    openBox->EndModal(wxID_CANCEL);
    return;
  }
  Close();
}

void CTikloDlg::RunBox(wxDialog& box) {
  wxDialog* const outer = std::exchange(openBox, &box);
  box.ShowModal();
  openBox = outer;
  if (closeAfterBox && openBox == nullptr) {
    // From the dialog's own loop, which may not run yet (a set-up error
    // inside ShowModal).
    CallAfter([this] { Close(); });
  } else if (closeAfterBox) {
    openBox->EndModal(wxID_CANCEL);
  }
}

void CTikloDlg::OnClose(wxCloseEvent& event) {
  // A signal closes the window too, and keeps its own reason.
  if (stopKind != StopKind::kSignal) stopKind = StopKind::kCloseBox;
  event.Skip();
}

void CTikloDlg::StartTimer(uint32_t id, uint32_t intervalMs) {
  (id == kWatchTimerId ? watchTimer : tickTimer).Start(static_cast<int>(intervalMs));
}

void CTikloDlg::StopTimer(uint32_t id) { (id == kWatchTimerId ? watchTimer : tickTimer).Stop(); }

void CTikloDlg::SetStatusText(const std::string& text) {
  if (!wxIsMainThread()) {
    // Queued: a stop takes the ticks back before the window goes, and a
    // window that goes drops what is queued for it.
    CallAfter([this, text] {
      SetStatusText(text);
      ShowWriteFailures();
    });
    return;
  }
  statusText = FromLoggerText(text);
  statusText.Replace("\r\n", "\n");
  ShowStatus();
}

void CTikloDlg::ShowStatus() { status->SetLabel(notes + writeFailures + statusText); }

void CTikloDlg::ShowNote(const std::string& text) {
  notes += FromLoggerText(text) + "\n";
  ShowStatus();
}

// In the status rather than in a box: a modal box would hold the ticks of
// every other file until the user answers it.
void CTikloDlg::ShowWriteFailures() {
  const std::vector<std::string> reports = TakeOutputFailureReports();
  if (reports.empty()) return;
  for (const std::string& report : reports) writeFailures += FromLoggerText(report) + "\n";
  ShowStatus();
}

void CTikloDlg::ShowMessageBox(const wxString& text, const wxString& caption, long style) {
  // The generic box runs wx's own modal loop, which a stop request can end;
  // GTK's native one cannot be ended from outside.
  wxGenericMessageDialog box(this, text, caption, style);
  RunBox(box);
}

void CTikloDlg::OnInitDialog(wxInitDialogEvent& event) {
  wxDialog::OnInitDialog(event);

  // The window manager owns the system menu, so the About command is on F1
  // and in the context menu instead.
  wxAcceleratorEntry aboutKey(wxACCEL_NORMAL, WXK_F1, IDM_ABOUTBOX);
  SetAcceleratorTable(wxAcceleratorTable(1, &aboutKey));
  SetIcons(icons);

  StartMetrics();
  controller.InitDialog();
  ShowWriteFailures();
  if (!controller.InitFailed()) ticks.Start();
  if (controller.InitFailed()) {
    // Inside ShowModal this runs before the modal loop starts, where
    // EndModal would not end anything; the loop's first turn ends it.
    stopKind = StopKind::kSetUpFailed;
    CallAfter([this] { EndDialog(wxID_CANCEL); });
  }

  // The focus starts on the first tab stop, the period list: wxGTK would
  // give it to the check box, where one Space press would switch capture on.
  periodList->SetFocus();
}

void CTikloDlg::StartMetrics() {
  // Set by hand, off when empty. Metrics are an addition: when they cannot
  // be served, the status says so and logging goes on without them.
  const std::string address = settings.GetProfileString(kSettingsSection, kMetricsEntry, "");
  if (address.empty()) return;
  std::string error;
  metrics = MetricsServer::Start(address, &error);
  if (metrics) {
    logger.SetRowObserver(&metrics->Observer());
    logger.SetMetricsServed(address, metrics->Addresses(), "");
    // Said, since a name or port 0 leaves where open to the system.
    DebugPrintf("Tiklo: metrics at %s\n", MetricsUrls(*metrics).c_str());
  } else {
    logger.SetMetricsServed(address, {}, error);
    const std::string note = "No metrics: " + error + "; logging goes on without them";
    DebugPrintf("%s\n", note.c_str());
    ShowNote(note);
  }
}

void CTikloDlg::ShowPeriods(int selected) {
  for (int seconds : kPeriodSeconds) periodList->Append(PeriodEntryText(seconds));
  periodList->SetSelection(selected);
}

void CTikloDlg::ShowThresholds(int selected) {
  for (int ms : kThresholdsMs) thresholdList->Append(ThresholdEntryText(ms));
  thresholdList->SetSelection(selected);
}

void CTikloDlg::SetStepCheck(bool checked) { stepCheck->SetValue(checked); }

void CTikloDlg::EnableThresholds(bool enabled) { thresholdList->Enable(enabled); }

int CTikloDlg::SelectedThreshold() const { return thresholdList->GetSelection(); }

bool CTikloDlg::StepChecked() const { return stepCheck->GetValue(); }

void CTikloDlg::ShowInitError(const std::string& text) {
  ShowMessageBox(FromLoggerText(text), kInitErrorCaption, wxOK | wxICON_ERROR);
}

void CTikloDlg::OnSysCommand(wxCommandEvent&) {
  CAboutDlg about;
  RunBox(about);
}

void CTikloDlg::OnContextMenu(wxContextMenuEvent&) {
  wxMenu menu;
  menu.Append(IDM_ABOUTBOX, kAboutMenuText);
  PopupMenu(&menu);
}

void CTikloDlg::OnCharHook(wxKeyEvent& event) {
  // The dialog has no buttons, so Enter and Esc would otherwise do nothing.
  switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
      stopKind = StopKind::kEnter;
      EndDialog(wxID_OK);
      return;
    case WXK_ESCAPE:
      stopKind = StopKind::kEsc;
      EndDialog(wxID_CANCEL);
      return;
    default:
      event.Skip();
  }
}

void CTikloDlg::OnTimer(wxTimerEvent& event) {
  ticks.OnTimer(static_cast<uint32_t>(event.GetId()));
  ShowWriteFailures();
}

void CTikloDlg::OnPeriodSelChange(wxCommandEvent&) {
  ticks.Hold([this] { controller.PeriodChosen(periodList->GetSelection()); });
}

void CTikloDlg::OnStepCheckClicked(wxCommandEvent&) {
  ticks.Hold([this] { controller.ApplyStepCheck(); });
}

void CTikloDlg::EndModal(int retCode) {
  wxDialog::EndModal(retCode);
  // The window's life ends for the logger: it is stopped before ShowModal
  // returns.
  controller.Stop(Reason());
}
