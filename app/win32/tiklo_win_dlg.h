// The main dialog on Windows: template 102 run modally. It owns the logger;
// every decision (entry selection, what is stored when, arming the
// captures) is the shared DialogController's, and this class only shows
// what the controller asks and passes on the user's choices. The ticks run
// on the device server's thread, watched by timer 102, and come back to
// timer 101 while a call overruns (logger/window_ticks.h). Enter, Esc and
// the close box end the dialog (and a box that is up with it), and its
// window's destruction stops the logger. What the user should know about
// the settings is said above the status text. The system menu's About item
// (command 16) opens the About box, template 100. Both open centred (the
// main dialog on the screen, About on it); the main dialog cannot be made
// smaller than it opens, which keeps every control visible, and the About
// texts are widened to what they measure in the dialog's font.
#pragma once

#include "app/win32/windows_api.h"

#include <mutex>
#include <string>

#include "logger/logger_state.h"
#include "logger/window_ticks.h"
#include "platform/clock.h"
#include "dialog/dialog_controller.h"
#include "dialog/settings_profile.h"

class TikloDialog final : public LoggerWindow, private DialogView {
 public:
  // `settings` and `clock` must outlive the dialog.
  TikloDialog(SettingsProfile& settings, const Clock& clock);
  TikloDialog(const TikloDialog&) = delete;
  TikloDialog& operator=(const TikloDialog&) = delete;

  // Runs the dialog until it ends; the logger has stopped when it returns.
  void DoModal();

  // LoggerWindow
  void StartTimer(uint32_t id, uint32_t intervalMs) override;
  void StopTimer(uint32_t id) override;
  // From the server's thread, which ticks, the text is posted to the
  // window's thread; the latest one is shown.
  void SetStatusText(const std::string& text) override;

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  // Draws the icon in the middle of a minimised window.
  void PaintIcon();

  // DialogView
  void ShowPeriods(int selected) override;
  void ShowThresholds(int selected) override;
  void SetStepCheck(bool checked) override;
  void EnableThresholds(bool enabled) override;
  int SelectedThreshold() const override;
  bool StepChecked() const override;
  void ShowInitError(const std::string& text) override;
  void ShowNote(const std::string& text) override;
  // The status control: the notes above the logger's last text.
  void ShowStatus();

  HWND window = nullptr;
  HICON icon = nullptr;
  SIZE minimumSize{0, 0};   // the window's size as it opened
  std::wstring notes;       // one line per note, each ending in "\r\n"
  std::wstring statusText;  // the logger's last
  LoggerState logger;
  DialogController controller;
  WindowTicks ticks;
  std::mutex statusMutex;  // guards postedStatus
  std::string postedStatus;
  // How the dialog ends, for the journal: Esc unless Enter or the close
  // box said otherwise.
  StopKind stopKind = StopKind::kEsc;
};
