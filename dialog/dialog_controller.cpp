#include "dialog/dialog_controller.h"

#include "logger/settings_tables.h"

std::string PeriodEntryText(int32_t seconds) {
  return "Save every " + std::to_string(seconds) + " seconds";
}

std::string ThresholdEntryText(int32_t milliseconds) {
  return std::to_string(milliseconds) + " ms";
}

DialogController::DialogController(DialogView& view, SettingsProfile& settings, LoggerState& logger)
    : view(view), settings(settings), logger(logger) {}

void DialogController::InitDialog() {
  // The stored value itself is not kept: the period is always a table entry.
  const int period =
      SelectEntry(kPeriodSeconds, kPeriodCount,
                  settings.GetProfileInt(kSettingsSection, kPeriodEntry, kDefaultPeriodSec));
  logger.SetPeriodMs(static_cast<uint32_t>(kPeriodSeconds[period]) * 1000);
  view.ShowPeriods(period);
  const int threshold =
      SelectEntry(kThresholdsMs, kThresholdCount,
                  settings.GetProfileInt(kSettingsSection, kThresholdEntry, kDefaultThresholdMs));
  // The journal's settings name the threshold even while capture is off.
  logger.SetStepThresholdMs(kThresholdsMs[threshold]);

  const std::string error = logger.StartLogging();
  if (!error.empty()) {
    initFailed = true;
    view.ShowInitError(error);
  }

  // Still after a failed start: the lists are filled and a checked box is
  // applied, as the window is built before it ends.
  view.ShowThresholds(threshold);
  const int32_t check = settings.GetProfileInt(kSettingsSection, kCheckEntry, 0);
  view.SetStepCheck(check != 0);
  if (check != 0) ApplyStepCheck();
}

void DialogController::PeriodChosen(int index) {
  if (index < 0 || index >= kPeriodCount) return;
  const int32_t seconds = kPeriodSeconds[index];
  logger.SetPeriodMs(static_cast<uint32_t>(seconds) * 1000);
  settings.WriteProfileInt(kSettingsSection, kPeriodEntry, seconds);
}

void DialogController::ApplyStepCheck() {
  const int index = view.SelectedThreshold();
  if (index < 0 || index >= kThresholdCount) return;
  const int32_t thresholdMs = kThresholdsMs[index];
  const bool checked = view.StepChecked();
  settings.WriteProfileInt(kSettingsSection, kThresholdEntry, thresholdMs);
  settings.WriteProfileInt(kSettingsSection, kCheckEntry, checked ? 1 : 0);
  logger.ArmCaptures(checked ? thresholdMs : 0);
  view.EnableThresholds(!checked);
}

void DialogController::Stop(const StopReason& reason) {
  if (stopped) return;
  stopped = true;
  logger.StopLogging(reason);
}
