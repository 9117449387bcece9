/*
 * Counts a step-over file's windows in one pass and keeps the first kWindowsShown - 1, plus a
 * later one when its step beats the farthest so far. Window opens a window and Stamp measures its
 * steps, but the window is counted and kept or dropped only when the next header or Finish closes
 * it.
 */
#include "report/step_over_summary.h"

#include <cmath>

namespace {

// with the step farthest from the nominal period (ms; NaN: the longest step).
class WindowPicker : public StepOverSink {
 public:
  WindowPicker(StepOverFile* file, double nominalMs) : file(*file), nominalMs(nominalMs) {}
  void Window(const StepOverWindow& header) override {
    Close();
    open = {file.windows, 0, header};
    opened = true;
    farther = false;
  }
  void Stamp(const CapturedStamp& stamp) override {
    if (open.stamps > 0) {
      const double step = static_cast<double>(stamp.time - lastTime) / 1e4;
      // Stamps are in 100 ns: 450000 apart is 45 ms, which is 25 off a nominal 20.
      const double off = std::isfinite(nominalMs) ? std::fabs(step - nominalMs) : step;
      if (off > farthestOff) {
        farthestOff = off;
        file.farthest = open.index;
        farther = true;
      }
    }
    lastTime = stamp.time;
    if (++open.stamps <= kStampsShown) open.window.stamps.push_back(stamp);
  }
  void Finish() { Close(); }

 private:
  void Close() {
    if (!opened) return;
    ++file.windows;
    if (open.index < kWindowsShown - 1) {
      file.shown.push_back(std::move(open));
    } else if (farther) {  // the one place after the first ones
      // Only a new record gets here, so the window that held this place is no longer the farthest.
      if (file.shown.size() == kWindowsShown) file.shown.pop_back();
      file.shown.push_back(std::move(open));
    }
    open = {};
    opened = false;
  }

  StepOverFile& file;
  double nominalMs;
  double farthestOff = -1;
  ShownWindow open;
  bool opened = false;
  bool farther = false;  // the open window holds the farthest step so far
  int64_t lastTime = 0;  // of its last stamp
};

}  // namespace

StepOverCount SummariseStepOver(const RunFiles& files, StepOverFile* file, double nominalMs,
                                std::vector<std::string>* problems) {
  WindowPicker picker(file, nominalMs);
  ReadPass(files, file->fileName, problems,
           [&](LineSource& lines) { ReadStepOverLines(lines, file->fileName, problems, &picker); });
  // No header follows the last window; without this it would go uncounted.
  picker.Finish();
  return {file->fileName, file->thresholdMs, file->windows};
}
