/*
 * Carries settings between the stored profile, the dialog's view and the logger. InitDialog reads
 * the stored values, fits period and threshold to their tables, hands them to logger and view, and
 * starts logging. Later choices come in through PeriodChosen and ApplyStepCheck, which pass them
 * to the logger and store them. Stop ends the logging once.
 */
#include "dialog/dialog_controller.h"

#include "logger/settings_tables.h"
#include "platform/debug_output.h"

std::string PeriodEntryText(int32_t seconds) {
  return "Save every " + std::to_string(seconds) + " seconds";
}

std::string ThresholdEntryText(int32_t milliseconds) {
  return std::to_string(milliseconds) + " ms";
}

DialogController::DialogController(DialogView& view, SettingsProfile& settings, LoggerState& logger)
    : view(view), settings(settings), logger(logger) {}

// Notes the profile gathered during the read are taken and shown at once, so they appear before
// any message about the value itself.
int32_t DialogController::Read(const char* entry, int32_t defaultValue) {
  const int32_t value = settings.GetProfileInt(kSettingsSection, entry, defaultValue);
  for (const std::string& note : settings.TakeNotes()) Say(note);
  return value;
}

void DialogController::Say(const std::string& text) {
  DebugPrintf("%s\n", text.c_str());
  view.ShowNote(text);
}

int DialogController::Select(const char* entry, int32_t stored, const int* table, int n,
                             const char* unit) {
  // The index is used on the table unchecked, here and by the callers, so SelectEntry must give
  // one from 0 to n - 1. A differing entry means the stored value was replaced; the replacement is
  // not written back here.
  const int index = SelectEntry(table, n, stored);
  if (table[index] != stored) {
    Say(std::string("Setting ") + kSettingsSection + "/" + entry + "=" + std::to_string(stored) +
        " is not " + EntriesText(table, n) + " " + unit + "; " + std::to_string(table[index]) +
        " is used");
  }
  return index;
}

void DialogController::InitDialog() {
  // The stored value itself is not kept: the period is always a table entry.
  const int period = Select(kPeriodEntry, Read(kPeriodEntry, kDefaultPeriodSec), kPeriodSeconds,
                            kPeriodCount, "seconds");
  // Set before StartLogging, so that logging begins with the chosen period. Table entries are
  // seconds: 10 would become 10000 ms.
  logger.SetPeriodMs(static_cast<uint32_t>(kPeriodSeconds[period]) * 1000);
  view.ShowPeriods(period);
  const int threshold = Select(kThresholdEntry, Read(kThresholdEntry, kDefaultThresholdMs),
                               kThresholdsMs, kThresholdCount, "ms");
  // The journal's settings name the threshold even while capture is off.
  logger.SetStepThresholdMs(kThresholdsMs[threshold]);
  const int32_t check = Read(kCheckEntry, 0);
  // Any value but 0 counts as on: a stored 2 is reported here, then checks the box and arms
  // capture below.
  if (check != 0 && check != 1) {
    Say(std::string("Setting ") + kSettingsSection + "/" + kCheckEntry + "=" +
        std::to_string(check) + " is not 0 or 1; step checking is on");
  }

  const std::string error = logger.StartLogging();
  if (!error.empty()) {
    initFailed = true;
    // Also where a box cannot be seen: a session without a desktop.
    DebugPrintf("%s\n", error.c_str());
    view.ShowInitError(error);
  }

  // Still after a failed start: the lists are filled and a checked box is
  // applied, as the window is built before it ends.
  view.ShowThresholds(threshold);
  view.SetStepCheck(check != 0);
  if (check != 0) Arm(kThresholdsMs[threshold]);
}

void DialogController::PeriodChosen(int index) {
  // An index outside the table, such as -1, leaves both logger and settings as they were.
  if (index < 0 || index >= kPeriodCount) return;
  const int32_t seconds = kPeriodSeconds[index];
  logger.SetPeriodMs(static_cast<uint32_t>(seconds) * 1000);
  settings.WriteProfileInt(kSettingsSection, kPeriodEntry, seconds);
}

void DialogController::ApplyStepCheck() {
  const int index = view.SelectedThreshold();
  if (index < 0 || index >= kThresholdCount) return;
  const bool checked = view.StepChecked();
  // The threshold is stored even with the box unchecked, so the next start shows the same choice.
  settings.WriteProfileInt(kSettingsSection, kThresholdEntry, kThresholdsMs[index]);
  settings.WriteProfileInt(kSettingsSection, kCheckEntry, checked ? 1 : 0);
  Arm(checked ? kThresholdsMs[index] : 0);
}

// A threshold of 0 means capture is off. The list is enabled only then, so changing the threshold
// takes unchecking the box first.
void DialogController::Arm(int32_t thresholdMs) {
  logger.ArmCaptures(thresholdMs);
  view.EnableThresholds(thresholdMs == 0);
}

void DialogController::Stop(const StopReason& reason) {
  if (stopped) return;
  // Set before the call, so a repeated Stop returns at once and the first reason stands.
  stopped = true;
  logger.StopLogging(reason);
}
