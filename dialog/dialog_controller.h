// The main dialog's decisions, shared by every shell: which table entries
// the stored settings select, what is stored when, when the logger starts
// and stops, and how step-over capture is armed. A shell is a thin view: it
// shows what the controller asks of it and hands it the user's choices.
#pragma once

#include <cstdint>
#include <string>

#include "logger/logger_state.h"
#include "dialog/settings_profile.h"

// The settings: section "Main", entries and defaults.
inline constexpr char kSettingsSection[] = "Main";
inline constexpr char kPeriodEntry[] = "PeriodSec";
inline constexpr char kThresholdEntry[] = "StepMS";
inline constexpr char kCheckEntry[] = "CheckStep";
inline constexpr int32_t kDefaultPeriodSec = 60;
inline constexpr int32_t kDefaultThresholdMs = 10;

// The dialog's texts.
inline constexpr char kInitErrorCaption[] = "Tiklor Init";
inline constexpr char kAboutMenuText[] = "&About Tiklo...";  // string 101
// "Save every %d seconds" and "%d ms": the entries of the two lists.
std::string PeriodEntryText(int32_t seconds);
std::string ThresholdEntryText(int32_t milliseconds);

// What the controller asks of the window.
class DialogView {
 public:
  // Fill a list with its table's entries (PeriodEntryText, ThresholdEntryText),
  // in table order, and select one by index.
  virtual void ShowPeriods(int selected) = 0;
  virtual void ShowThresholds(int selected) = 0;
  virtual void SetStepCheck(bool checked) = 0;
  virtual void EnableThresholds(bool enabled) = 0;
  // The threshold list's selected index and the check box's state.
  virtual int SelectedThreshold() const = 0;
  virtual bool StepChecked() const = 0;
  // The set-up error (8-bit text) in a box with kInitErrorCaption and the
  // error icon, returning once the user has closed it (or a stop request
  // ended it); the dialog then ends with "cancel".
  virtual void ShowInitError(const std::string& text) = 0;
  // One line (UTF-8, no line break) the user should know, such as a stored
  // value that is not used as it stands: shown for the rest of the run
  // beside the status text, never in a box, so that it holds neither
  // logging nor a stop.
  virtual void ShowNote(const std::string& text) = 0;

 protected:
  ~DialogView() = default;
};

class DialogController {
 public:
  // All three must outlive the controller.
  DialogController(DialogView& view, SettingsProfile& settings, LoggerState& logger);
  DialogController(const DialogController&) = delete;
  DialogController& operator=(const DialogController&) = delete;

  // The dialog's initialisation after its controls exist: the period from
  // the store, the logger started, the error shown (and said on the debug
  // output; the caller ends the dialog after this returns), then the
  // threshold list, the check box and, when it was checked, capture armed.
  // A stored value that is no entry of its list is said once (ShowNote and
  // the debug output) with the entry used: the largest not above it; a
  // "CheckStep" other than 0 or 1 is on. What the store could not read is
  // said the same way. Nothing is stored: only the user's own choices are.
  void InitDialog();
  // The user picked the period list's entry `index`: applies from the next
  // tick, and is stored.
  void PeriodChosen(int index);
  // The user clicked the check box: stores the threshold and the box's
  // state, arms or disarms every device, and locks the
  // threshold list while capture is on.
  void ApplyStepCheck();
  // The window goes: stops the logger, once, for `reason`.
  void Stop(const StopReason& reason = {});

  bool InitFailed() const { return initFailed; }

 private:
  // The stored value of `entry`, with what the store could not read said.
  int32_t Read(const char* entry, int32_t defaultValue);
  // Says `text` as InitDialog describes.
  void Say(const std::string& text);
  // The index of `table` (n entries, in `unit`) that `stored` selects, said
  // when `stored` is no entry of it.
  int Select(const char* entry, int32_t stored, const int* table, int n, const char* unit);
  // Arms every device at `thresholdMs` (0: off) and locks the threshold
  // list while capture is on.
  void Arm(int32_t thresholdMs);

  DialogView& view;
  SettingsProfile& settings;
  LoggerState& logger;
  bool initFailed = false;
  bool stopped = false;
};
