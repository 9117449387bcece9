// A dialog view that records what the controller asks of it, for tests of
// the dialog's decisions without a window.
#pragma once

#include <string>
#include <vector>

#include "dialog/dialog_controller.h"

class RecordingView final : public DialogView {
 public:
  void ShowPeriods(int selected) override { periodShown = selected; }
  void ShowThresholds(int selected) override {
    thresholdShown = selected;
    threshold = selected;
  }
  void SetStepCheck(bool on) override { checked = on; }
  void EnableThresholds(bool on) override { thresholdsEnabled = on; }
  int SelectedThreshold() const override { return threshold; }
  bool StepChecked() const override { return checked; }
  void ShowInitError(const std::string& text) override { errors.push_back(text); }
  void ShowNote(const std::string& text) override { notes.push_back(text); }

  int periodShown = -1;
  int thresholdShown = -1;
  int threshold = -1;
  bool checked = false;
  bool thresholdsEnabled = true;
  std::vector<std::string> errors;
  std::vector<std::string> notes;
};
