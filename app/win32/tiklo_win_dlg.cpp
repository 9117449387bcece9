/*
 * Connects the Win32 dialog to the controller, the logger and the tick timer. Procedure finds the
 * TikloDialog behind a window and passes each message to Handle, which turns user actions and
 * timer messages into calls on the controller and the ticks; these work on the controls through
 * the small methods at the end. The window handle is set at WM_INITDIALOG, so those methods need
 * DoModal to be running. Status text from another thread is left under a mutex and fetched by a
 * posted message. Each way out sets stopKind as needed and ends the dialog, and WM_DESTROY then
 * stops the controller with that reason.
 */
#include "app/win32/tiklo_win_dlg.h"

#include <commctrl.h>

#include <algorithm>

#include "app/win32/log_folder.h"
#include "app/win32/resource.h"
#include "logger/settings_tables.h"
#include "tiklo_version.h"

namespace {

// The status text the server's thread posted is waiting.
constexpr UINT kStatusPosted = WM_APP + 1;

// Logger texts are UTF-8; the controls take UTF-16.
std::wstring Wide(const std::string& text) {
  // The first call only counts the units. Since the length is passed explicitly, no terminator is
  // counted, and an empty text gives 0 and so an empty string.
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

void FillList(HWND list, const int32_t* entries, int count, std::string (*text)(int32_t),
              int selected) {
  // Emptied first, so that a refill does not double the entries. The selection is a position in
  // the table, so the list must keep the table's order.
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < count; ++i) {
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text(entries[i])).c_str()));
  }
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// Widens each text of the About box to what it measures in the box's font
// (which the system and the DPI decide), and the box and its OK button with
// it; then centres the box on its owner.
void FitAboutTexts(HWND about) {
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(about, WM_GETFONT, 0, 0));
  HDC dc = GetDC(about);
  // DrawTextW measures with the font selected in the device context, so the box's own font goes in
  // first; the old one is put back before the release.
  const HGDIOBJ before = SelectObject(dc, font);
  LONG grow = 0;
  for (HWND child = GetWindow(about, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t type[16] = {};
    GetClassNameW(child, type, 16);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    // Only left-aligned static texts are fitted; icons, buttons and other static styles keep their
    // size.
    if (std::wstring(type) != L"Static" || (style & SS_TYPEMASK) != SS_LEFT) continue;
    wchar_t text[256] = {};
    const int length = GetWindowTextW(child, text, 256);
    RECT measured{0, 0, 0, 0};
    DrawTextW(dc, text, length, &measured, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    RECT place;
    GetWindowRect(child, &place);
    MapWindowPoints(nullptr, about, reinterpret_cast<POINT*>(&place), 2);
    // A text that measures 180 in a control 150 wide lacks 30: the control becomes 180 wide, and
    // the box grows by the largest such lack, not by their sum.
    const LONG missing = measured.right - (place.right - place.left);
    if (missing <= 0) continue;
    SetWindowPos(child, nullptr, 0, 0, measured.right, place.bottom - place.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    grow = std::max(grow, missing);
  }
  SelectObject(dc, before);
  ReleaseDC(about, dc);
  RECT box;
  GetWindowRect(about, &box);
  if (grow > 0) {
    HWND ok = GetDlgItem(about, IDOK);
    RECT button;
    GetWindowRect(ok, &button);
    // Child windows are placed in the client coordinates of their parent, while GetWindowRect
    // answers in screen coordinates.
    MapWindowPoints(nullptr, about, reinterpret_cast<POINT*>(&button), 2);
    SetWindowPos(ok, nullptr, button.left + grow, button.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The button moved right by the same amount, so its distance from the right edge is kept.
    box.right += grow;
  }
  RECT owner;
  GetWindowRect(GetWindow(about, GW_OWNER), &owner);
  const LONG width = box.right - box.left, height = box.bottom - box.top;
  // With an owner from 100 to 500 and a box 300 wide, the left edge is (100 + 500 - 300) / 2 =
  // 150, which leaves 50 on either side.
  SetWindowPos(about, nullptr, (owner.left + owner.right - width) / 2,
               (owner.top + owner.bottom - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// No window exists yet: the logger, the controller and the ticks are handed this object to work
// through, and DoModal creates the window.
TikloDialog::TikloDialog(SettingsProfile& settings, const Clock& clock)
    : icon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      logger(*this, clock),
      controller(*this, settings, logger),
      ticks(logger, *this, clock, true) {
  logger.SetIdentity("Tiklo", TIKLO_VERSION_TEXT);
}

void TikloDialog::DoModal() {
  // Returns only once the dialog has ended, so the pointer passed along stays valid for as long as
  // the window uses it.
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TIKLO_DIALOG), nullptr, Procedure,
                  reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK TikloDialog::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<TikloDialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    dialog->window = window;
  }
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no pointer here and get the
  // default handling.
  auto* dialog = reinterpret_cast<TikloDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  return dialog != nullptr ? dialog->Handle(message, wParam, lParam) : FALSE;
}

// For most messages TRUE means handled and FALSE asks for the dialog's default handling.
// WM_INITDIALOG and WM_QUERYDRAGICON differ: their results are used directly, for the focus and as
// the icon handle.
INT_PTR TikloDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;  // the focus goes to the first tab stop, the period list
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a system command itself, so they are masked off: 0x0013
      // still counts as 0x0010. The identifier must therefore have those bits clear.
      if ((wParam & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
      DialogBoxParamW(
          GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUTBOX), window,
          [](HWND about, UINT aboutMessage, WPARAM aboutParam, LPARAM) -> INT_PTR {
            if (aboutMessage == WM_INITDIALOG) {
              FitAboutTexts(about);
              return TRUE;
            }
            if (aboutMessage == WM_COMMAND &&
                (LOWORD(aboutParam) == IDOK || LOWORD(aboutParam) == IDCANCEL)) {
              EndDialog(about, LOWORD(aboutParam));
              return TRUE;
            }
            return FALSE;
          },
          0);
      return TRUE;
    case WM_GETMINMAXINFO:
      // Sent before WM_INITDIALOG too, when no size is known yet.
      if (minimumSize.cx > 0) {
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {minimumSize.cx, minimumSize.cy};
      }
      return TRUE;
    case WM_PAINT:
      // Only the minimised window is painted here; otherwise the default handling paints the
      // dialog.
      if (!IsIconic(window)) return FALSE;
      PaintIcon();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon);
    case WM_TIMER:
      // A tick, or the watch's look; a tick dispatched while a tick runs
      // (from a modal loop inside it) is dropped by the guard.
      ticks.OnTimer(static_cast<uint32_t>(wParam));
      return FALSE;
    case kStatusPosted: {
      std::string text;
      {
        const std::lock_guard lock(statusMutex);
        // The swap leaves postedStatus empty, which tells SetStatusText that the next text needs a
        // new message. Conversion and display follow outside the lock, so the posting thread is
        // not held up by them.
        text.swap(postedStatus);
      }
      statusText = Wide(text);
      ShowStatus();
      return TRUE;
    }
    case WM_CLOSE:
      // The close box; the default handling sends IDCANCEL, as Esc does.
      stopKind = StopKind::kCloseBox;
      return FALSE;
    case WM_DESTROY: {
      StopReason reason;
      reason.kind = stopKind;
      // The child controls still exist during WM_DESTROY, so the controller can still reach them
      // while it stops.
      controller.Stop(reason);
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_PERIOD:
          // Other notifications of the list, such as its opening, are answered but change nothing.
          if (HIWORD(wParam) == CBN_SELCHANGE) {
            ticks.Hold([this] {
              controller.PeriodChosen(
                  static_cast<int>(SendDlgItemMessageW(window, IDC_PERIOD, CB_GETCURSEL, 0, 0)));
            });
          }
          return TRUE;
        case IDC_CHECK_STEP:
          if (HIWORD(wParam) == BN_CLICKED) ticks.Hold([this] { controller.ApplyStepCheck(); });
          return TRUE;
        case IDOK:      // Enter
        case IDCANCEL:  // Esc and the close box
          // IDCANCEL leaves stopKind alone, because WM_CLOSE has already set it when the close box
          // was used.
          if (LOWORD(wParam) == IDOK) stopKind = StopKind::kEnter;
          // A box that is up (About, the set-up error) would hold the end
          // until someone closed it.
          EnumThreadWindows(
              GetCurrentThreadId(),
              [](HWND box, LPARAM owner) -> BOOL {
                if (GetWindow(box, GW_OWNER) == reinterpret_cast<HWND>(owner)) {
                  // Posted, not sent, so that the enumeration does not wait for the box to close.
                  PostMessageW(box, WM_CLOSE, 0, 0);
                }
                return TRUE;
              },
              reinterpret_cast<LPARAM>(window));
          EndDialog(window, LOWORD(wParam));
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

void TikloDialog::OnInitDialog() {
  RECT opened;
  GetWindowRect(window, &opened);
  // The size at opening becomes the smallest that WM_GETMINMAXINFO allows, so the window can be
  // enlarged but not shrunk below its template.
  minimumSize = {opened.right - opened.left, opened.bottom - opened.top};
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
  if (!controller.InitFailed()) ticks.Start();
  // Tested again after Start, so that a failure recorded meanwhile ends the dialog too. The stop
  // reason must be in place before WM_DESTROY reads it.
  if (controller.InitFailed()) {
    stopKind = StopKind::kSetUpFailed;
    EndDialog(window, IDCANCEL);
  }
}

void TikloDialog::PaintIcon() {
  PAINTSTRUCT paint;
  // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
  HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(window, &client);
  // The added 1 rounds an odd gap up: a client width of 35 and an icon of 32 give (35 - 32 + 1) /
  // 2 = 2.
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon);
  EndPaint(window, &paint);
}

void TikloDialog::StartTimer(uint32_t id, uint32_t intervalMs) {
  // Without a callback the timer arrives as WM_TIMER with this id, which Handle passes to the
  // ticks. Starting an id that is already running replaces its timer.
  SetTimer(window, id, intervalMs, nullptr);
}

void TikloDialog::StopTimer(uint32_t id) { KillTimer(window, id); }

void TikloDialog::SetStatusText(const std::string& text) {
  // Setting a control's text from another thread would make that thread wait for the window's
  // thread. It leaves the text and a message instead. The mutex guards postedStatus alone;
  // statusText and notes have no lock and belong to the window's thread.
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
    bool waiting = false;
    {
      const std::lock_guard lock(statusMutex);
      waiting = !postedStatus.empty();
      postedStatus = text;
    }
    // A message already on its way shows the latest text; a window that
    // has gone drops the message.
    if (!waiting) PostMessageW(window, kStatusPosted, 0, 0);
    return;
  }
  statusText = Wide(text);
  ShowStatus();
}

void TikloDialog::ShowNote(const std::string& text) {
  // Notes add up and stay above the status text, which each new status replaces.
  notes += Wide(text) + L"\r\n";
  ShowStatus();
}

void TikloDialog::ShowStatus() {
  SetDlgItemTextW(window, IDC_STATUS, (notes + statusText).c_str());
}

void TikloDialog::ShowPeriods(int selected) {
  FillList(GetDlgItem(window, IDC_PERIOD), kPeriodSeconds, kPeriodCount, PeriodEntryText, selected);
}

void TikloDialog::ShowThresholds(int selected) {
  FillList(GetDlgItem(window, IDC_THRESHOLD), kThresholdsMs, kThresholdCount, ThresholdEntryText,
           selected);
}

void TikloDialog::SetStepCheck(bool checked) {
  // Setting the check this way sends no BN_CLICKED, so it does not run ApplyStepCheck.
  CheckDlgButton(window, IDC_CHECK_STEP, checked ? BST_CHECKED : BST_UNCHECKED);
}

void TikloDialog::EnableThresholds(bool enabled) {
  EnableWindow(GetDlgItem(window, IDC_THRESHOLD), enabled);
}

int TikloDialog::SelectedThreshold() const {
  // The position in kThresholdsMs, or CB_ERR (-1) when nothing is selected.
  return static_cast<int>(SendDlgItemMessageW(window, IDC_THRESHOLD, CB_GETCURSEL, 0, 0));
}

bool TikloDialog::StepChecked() const {
  return IsDlgButtonChecked(window, IDC_CHECK_STEP) == BST_CHECKED;
}

// The set-up text names the reason; the box adds the folder, which the user
// did not choose when Tiklo was started from the Start menu.
void TikloDialog::ShowInitError(const std::string& text) {
  const std::wstring message = Wide(text) + L"\r\n\r\nLog folder: " + WorkingFolder();
  // The dialog owns this box, so the search for owned boxes in Handle finds it when the dialog is
  // asked to end.
  MessageBoxW(window, message.c_str(), Wide(kInitErrorCaption).c_str(), MB_OK | MB_ICONERROR);
}
