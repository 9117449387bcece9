// The main dialog on wxWidgets, the whole user interface: the row period,
// step-over checking with its threshold, and the status text. It owns the
// logger, whose ticks run on the device server's thread and are watched
// from the window's timers (logger/window_ticks.h); what it decides (settings, start,
// arming, stop) is the shared DialogController's, and this class only shows
// and hands over. With "Metrics" set to ADDRESS:PORT in section "Main" of
// its settings (by hand; off when empty or missing) it also serves the
// logger's Prometheus metrics on that address while it runs.
//
// No box holds a stop: what the user should know about the settings or the
// metrics is said above the status text, and the two boxes there are (the
// set-up error, About) are ended by a stop request (CloseForSignal), which
// then ends the dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/dialog.h>
#include <wx/iconbndl.h>
#include <wx/timer.h>

#include "app/wx/settings_store.h"
#include "logger/logger_state.h"
#include "logger/logger_window.h"
#include "logger/window_ticks.h"
#include "metrics/metrics_server.h"
#include "platform/clock.h"
#include "dialog/dialog_controller.h"

class wxCheckBox;
class wxChoice;
class wxStaticText;

// Identifiers of the dialog and its controls.
constexpr int IDD_TIKLO_DIALOG = 102;
constexpr int IDC_STATUS = 1000;
constexpr int IDC_STEP_CHECK = 1001;
constexpr int IDC_THRESHOLD = 1003;
constexpr int IDC_PERIOD = 1004;
// The About command, offered in the context menu and on F1.
constexpr int IDM_ABOUTBOX = 16;

class CTikloDlg : public wxDialog, public LoggerWindow, private DialogView {
 public:
  // Creates the window hidden, with its controls laid out and empty.
  // `clock` must outlive the dialog. ShowModal (or InitDialog) runs
  // OnInitDialog, which starts the logger. `ticksOnServerThread` false:
  // every tick runs from the window's timer (for a clock that does not
  // really wait).
  CTikloDlg(SettingsStore settings, const Clock& clock, bool ticksOnServerThread = false);
  // The window's destruction: stops the logger (timer, rows, files) while
  // the window still exists, unless the end of a modal run already did.
  ~CTikloDlg() override;
  CTikloDlg(const CTikloDlg&) = delete;
  CTikloDlg& operator=(const CTikloDlg&) = delete;

  const LoggerState& Logger() const { return logger; }

  // The process's exit status once the dialog has gone: 3 when an output
  // file could not be written in full (the window named it), else 0.
  static int ExitStatus();
  // Closes the window as its close box does, for the signal `name`
  // ("SIGTERM"), which the journal's stop event names; a box that is up is
  // ended first.
  void CloseForSignal(const char* name);

  // Ending the dialog (Enter, Esc, the close box, a set-up error) ends its
  // window's life for the logger: it is stopped before ShowModal returns.
  void EndModal(int retCode) override;

  // kWatchTimerId is the watch's wxTimer, any other id the tick's.
  void StartTimer(uint32_t id, uint32_t intervalMs) override;
  void StopTimer(uint32_t id) override;
  // `text` is UTF-8; its "\r\n" become line breaks. Files that could not be
  // written in full are named above it, one line each. From another thread
  // (the server's, which ticks) it is shown once the window's thread runs.
  void SetStatusText(const std::string& text) override;

 protected:
  // A message box owned by the dialog (RunBox): returns once the user or a
  // stop request has closed it.
  virtual void ShowMessageBox(const wxString& text, const wxString& caption, long style);
  // Runs `box` modally as the box that is up, which a stop request ends.
  void RunBox(wxDialog& box);

 private:
  void OnInitDialog(wxInitDialogEvent& event);
  void OnSysCommand(wxCommandEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnClose(wxCloseEvent& event);
  // The stop reason so far, with the exit status to come.
  StopReason Reason() const;
  void OnTimer(wxTimerEvent& event);
  void OnPeriodSelChange(wxCommandEvent& event);
  void OnStepCheckClicked(wxCommandEvent& event);
  // Before the logger starts: serves its metrics when the settings ask.
  void StartMetrics();
  // Adds the output files that failed since the last look to the status.
  void ShowWriteFailures();
  // The status control: the notes, the failed files, the logger's text.
  void ShowStatus();

  // DialogView
  void ShowPeriods(int selected) override;
  void ShowThresholds(int selected) override;
  void SetStepCheck(bool checked) override;
  void EnableThresholds(bool enabled) override;
  int SelectedThreshold() const override;
  bool StepChecked() const override;
  void ShowInitError(const std::string& text) override;
  void ShowNote(const std::string& text) override;

  SettingsStore settings;
  wxIconBundle icons;
  wxChoice* periodList = nullptr;
  wxCheckBox* stepCheck = nullptr;
  wxChoice* thresholdList = nullptr;
  wxStaticText* status = nullptr;
  wxString statusText;          // the logger's last, as shown
  wxString notes;               // one line per note, each ending in '\n'
  wxString writeFailures;       // one line per failed file, each ending in '\n'
  wxDialog* openBox = nullptr;  // the box that is up, if any
  bool closeAfterBox = false;   // a stop request ended it
  wxTimer tickTimer;
  wxTimer watchTimer;
  // Before the logger, so that it outlives the logger's last row.
  std::unique_ptr<MetricsServer> metrics;
  LoggerState logger;
  DialogController controller;
  WindowTicks ticks;
  // How the dialog ends, as it learns it; the close box unless said.
  StopKind stopKind = StopKind::kCloseBox;
  std::string stopSignal;

  wxDECLARE_EVENT_TABLE();
};
