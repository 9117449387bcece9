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
  // error icon, returning once the user has closed it; the dialog then ends
  // with "cancel".
  virtual void ShowInitError(const std::string& text) = 0;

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
  // the store, the logger started, the error shown (the caller ends the
  // dialog after this returns), then the threshold list, the check box and,
  // when it was checked, capture armed. Nothing is stored unless the box was
  // checked.
  void InitDialog();
  // The user picked the period list's entry `index`: applies from the next
  // tick, and is stored.
  void PeriodChosen(int index);
  // The check box was clicked (also run by InitDialog): stores the threshold
  // and the box's state, arms or disarms every device, and locks the
  // threshold list while capture is on.
  void ApplyStepCheck();
  // The window goes: stops the logger, once, for `reason`.
  void Stop(const StopReason& reason = {});

  bool InitFailed() const { return initFailed; }

 private:
  DialogView& view;
  SettingsProfile& settings;
  LoggerState& logger;
  bool initFailed = false;
  bool stopped = false;
};
