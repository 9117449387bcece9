#include "app/tiklo_dlg.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <wx/accel.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include "app/about_box.h"
#include "app/app_icon.h"
#include "logger/settings_tables.h"

namespace {

constexpr char kSection[] = "Main";
constexpr char kPeriodEntry[] = "PeriodSec";
constexpr char kThresholdEntry[] = "StepMS";
constexpr char kCheckEntry[] = "CheckStep";
constexpr int32_t kDefaultPeriodSec = 60;
constexpr int32_t kDefaultThresholdMs = 10;

// String 101: the About command's menu text.
const char kAboutMenuText[] = "&About Tiklo...";

// The logger's texts are 8-bit, and the 8-bit encoding is UTF-8 (device
// names included), whatever the process's locale.
wxString FromLoggerText(const std::string& text) {
  return wxString::FromUTF8(text.data(), text.size());
}

wxString PeriodText(int seconds) { return wxString::Format("Save every %d seconds", seconds); }
wxString ThresholdText(int ms) { return wxString::Format("%d ms", ms); }

}  // namespace

wxBEGIN_EVENT_TABLE(CTikloDlg, wxDialog) EVT_INIT_DIALOG(CTikloDlg::OnInitDialog)
    EVT_MENU(IDM_ABOUTBOX, CTikloDlg::OnSysCommand) EVT_CONTEXT_MENU(CTikloDlg::OnContextMenu)
        EVT_CHAR_HOOK(CTikloDlg::OnCharHook)
            EVT_TIMER(wxID_ANY, CTikloDlg::OnTimer)  // every timer event is a tick
    EVT_CHOICE(IDC_PERIOD, CTikloDlg::OnPeriodSelChange)
        EVT_CHECKBOX(IDC_STEP_CHECK, CTikloDlg::ApplyStepCheck) wxEND_EVENT_TABLE()

            CTikloDlg::CTikloDlg(SettingsStore store, const Clock& clock)
    : wxDialog(nullptr, IDD_TIKLO_DIALOG, "Tiklo", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMINIMIZE_BOX |
                   wxDIALOG_NO_PARENT),
      settings(std::move(store)),
      icons(TikloIcons()),
      tickTimer(this, kTickTimerId),
      logger(*this, clock) {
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
  for (int seconds : kPeriodSeconds) periods.push_back(PeriodText(seconds));
  std::vector<wxString> thresholds;
  for (int ms : kThresholdsMs) thresholds.push_back(ThresholdText(ms));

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

CTikloDlg::~CTikloDlg() { OnDestroy(); }

void CTikloDlg::StartTimer(uint32_t, uint32_t intervalMs) {
  tickTimer.Start(static_cast<int>(intervalMs));
}

void CTikloDlg::StopTimer(uint32_t) { tickTimer.Stop(); }

void CTikloDlg::SetStatusText(const std::string& text) {
  wxString label = FromLoggerText(text);
  label.Replace("\r\n", "\n");
  status->SetLabel(label);
}

void CTikloDlg::ShowMessageBox(const wxString& text, const wxString& caption, long style) {
  wxMessageBox(text, caption, style, this);
}

void CTikloDlg::OnInitDialog(wxInitDialogEvent& event) {
  wxDialog::OnInitDialog(event);

  // The window manager owns the system menu, so the About command is on F1
  // and in the context menu instead.
  wxAcceleratorEntry aboutKey(wxACCEL_NORMAL, WXK_F1, IDM_ABOUTBOX);
  SetAcceleratorTable(wxAcceleratorTable(1, &aboutKey));

  SetIcons(icons);

  for (int seconds : kPeriodSeconds) periodList->Append(PeriodText(seconds));
  const int period = SelectEntry(kPeriodSeconds, kPeriodCount,
                                 settings.GetProfileInt(kSection, kPeriodEntry, kDefaultPeriodSec));
  logger.SetPeriodMs(static_cast<uint32_t>(kPeriodSeconds[period]) * 1000);
  periodList->SetSelection(period);

  const std::string error = logger.StartLogging();
  if (!error.empty()) {
    ShowMessageBox(FromLoggerText(error), "Tiklor Init", wxOK | wxICON_ERROR);
    // Inside ShowModal this runs before the modal loop starts, where
    // EndModal would not end anything; the loop's first turn ends it.
    CallAfter([this] { EndDialog(wxID_CANCEL); });
  }

  for (int ms : kThresholdsMs) thresholdList->Append(ThresholdText(ms));
  thresholdList->SetSelection(
      SelectEntry(kThresholdsMs, kThresholdCount,
                  settings.GetProfileInt(kSection, kThresholdEntry, kDefaultThresholdMs)));

  const int32_t check = settings.GetProfileInt(kSection, kCheckEntry, 0);
  stepCheck->SetValue(check != 0);
  if (check != 0) {
    wxCommandEvent click(wxEVT_CHECKBOX, IDC_STEP_CHECK);
    ApplyStepCheck(click);
  }

  // The focus starts on the first tab stop, the period list: wxGTK would
  // give it to the check box, where one Space press would switch capture on.
  periodList->SetFocus();
}

void CTikloDlg::OnSysCommand(wxCommandEvent&) {
  CAboutDlg about;
  about.ShowModal();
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
      EndDialog(wxID_OK);
      return;
    case WXK_ESCAPE:
      EndDialog(wxID_CANCEL);
      return;
    default:
      event.Skip();
  }
}

void CTikloDlg::OnTimer(wxTimerEvent&) { RunGuardedTick(logger); }

void CTikloDlg::OnPeriodSelChange(wxCommandEvent&) {
  const int seconds = kPeriodSeconds[periodList->GetSelection()];
  logger.SetPeriodMs(static_cast<uint32_t>(seconds) * 1000);
  settings.WriteProfileInt(kSection, kPeriodEntry, seconds);
}

void CTikloDlg::ApplyStepCheck(wxCommandEvent&) {
  const int thresholdMs = kThresholdsMs[thresholdList->GetSelection()];
  const bool checked = stepCheck->GetValue();
  settings.WriteProfileInt(kSection, kThresholdEntry, thresholdMs);
  settings.WriteProfileInt(kSection, kCheckEntry, checked ? 1 : 0);
  logger.ArmCaptures(checked ? thresholdMs : 0);
  thresholdList->Enable(!checked);
}

void CTikloDlg::EndModal(int retCode) {
  wxDialog::EndModal(retCode);
  OnDestroy();
}

void CTikloDlg::OnDestroy() {
  if (loggerStopped) return;
  loggerStopped = true;
  logger.StopLogging();
}
