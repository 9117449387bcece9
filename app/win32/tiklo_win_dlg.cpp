#include "app/win32/tiklo_win_dlg.h"

#include <commctrl.h>

#include "app/win32/resource.h"
#include "logger/settings_tables.h"

namespace {

// Logger texts are UTF-8; the controls take UTF-16.
std::wstring Wide(const std::string& text) {
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

void FillList(HWND list, const int32_t* entries, int count, std::string (*text)(int32_t),
              int selected) {
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < count; ++i) {
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text(entries[i])).c_str()));
  }
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

}  // namespace

TikloDialog::TikloDialog(SettingsProfile& settings, const Clock& clock)
    : icon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      logger(*this, clock),
      controller(*this, settings, logger) {}

void TikloDialog::DoModal() {
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TIKLO_DIALOG), nullptr, Procedure,
                  reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK TikloDialog::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<TikloDialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    dialog->window = window;
  }
  auto* dialog = reinterpret_cast<TikloDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  return dialog != nullptr ? dialog->Handle(message, wParam) : FALSE;
}

INT_PTR TikloDialog::Handle(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;  // the focus goes to the first tab stop, the period list
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
      DialogBoxParamW(
          GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUTBOX), window,
          [](HWND about, UINT aboutMessage, WPARAM aboutParam, LPARAM) -> INT_PTR {
            if (aboutMessage == WM_INITDIALOG) return TRUE;
            if (aboutMessage == WM_COMMAND &&
                (LOWORD(aboutParam) == IDOK || LOWORD(aboutParam) == IDCANCEL)) {
              EndDialog(about, LOWORD(aboutParam));
              return TRUE;
            }
            return FALSE;
          },
          0);
      return TRUE;
    case WM_PAINT:
      if (!IsIconic(window)) return FALSE;
      PaintIcon();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon);
    case WM_TIMER:
      // Every timer message is a tick; one dispatched while a tick runs
      // (from a modal loop inside it) is dropped by the guard.
      RunGuardedTick(logger);
      return FALSE;
    case WM_DESTROY:
      controller.Stop();
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_PERIOD:
          if (HIWORD(wParam) == CBN_SELCHANGE) {
            controller.PeriodChosen(
                static_cast<int>(SendDlgItemMessageW(window, IDC_PERIOD, CB_GETCURSEL, 0, 0)));
          }
          return TRUE;
        case IDC_CHECK_STEP:
          if (HIWORD(wParam) == BN_CLICKED) controller.ApplyStepCheck();
          return TRUE;
        case IDOK:      // Enter
        case IDCANCEL:  // Esc and the close box
          EndDialog(window, LOWORD(wParam));
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

void TikloDialog::OnInitDialog() {
  if (HMENU menu = GetSystemMenu(window, FALSE)) {
    wchar_t text[64];
    if (LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, text, 64) > 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, text);
    }
  }
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  controller.InitDialog();
  if (controller.InitFailed()) EndDialog(window, IDCANCEL);
}

void TikloDialog::PaintIcon() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(window, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon);
  EndPaint(window, &paint);
}

void TikloDialog::StartTimer(uint32_t id, uint32_t intervalMs) {
  SetTimer(window, id, intervalMs, nullptr);
}

void TikloDialog::StopTimer(uint32_t id) { KillTimer(window, id); }

void TikloDialog::SetStatusText(const std::string& text) {
  SetDlgItemTextW(window, IDC_STATUS, Wide(text).c_str());
}

void TikloDialog::ShowPeriods(int selected) {
  FillList(GetDlgItem(window, IDC_PERIOD), kPeriodSeconds, kPeriodCount, PeriodEntryText, selected);
}

void TikloDialog::ShowThresholds(int selected) {
  FillList(GetDlgItem(window, IDC_THRESHOLD), kThresholdsMs, kThresholdCount, ThresholdEntryText,
           selected);
}

void TikloDialog::SetStepCheck(bool checked) {
  CheckDlgButton(window, IDC_CHECK_STEP, checked ? BST_CHECKED : BST_UNCHECKED);
}

void TikloDialog::EnableThresholds(bool enabled) {
  EnableWindow(GetDlgItem(window, IDC_THRESHOLD), enabled);
}

int TikloDialog::SelectedThreshold() const {
  return static_cast<int>(SendDlgItemMessageW(window, IDC_THRESHOLD, CB_GETCURSEL, 0, 0));
}

bool TikloDialog::StepChecked() const {
  return IsDlgButtonChecked(window, IDC_CHECK_STEP) == BST_CHECKED;
}

void TikloDialog::ShowInitError(const std::string& text) {
  MessageBoxA(window, text.c_str(), kInitErrorCaption, MB_OK | MB_ICONERROR);
}
