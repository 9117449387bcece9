// Step-over capture of one device: a ring of its last 25 stamps and, while
// checking is on, windows of raw stamps around every step that deviates from
// the nominal period by at least the threshold, in "Time<N>ms_<name>.csv".
// Times and periods are 100 ns units.
#pragma once

#include <cstdint>
#include <string>

#include "platform/output_file.h"

// The period a record compares with until ResetCapture gives another: 40 ms.
constexpr int64_t kDefaultNominalPeriod = 400000;

class StepCapture {
 public:
  StepCapture() = default;
  StepCapture(StepCapture&&) noexcept = default;
  StepCapture& operator=(StepCapture&&) noexcept = default;
  StepCapture(const StepCapture&) = delete;
  StepCapture& operator=(const StepCapture&) = delete;

  // Closes any file, takes the device's name and nominal period (100 ns) and
  // empties the ring. Checking is off afterwards.
  void ResetCapture(const std::string& name, int64_t nominalPeriod);
  // Closes any file (an open window ends short); a threshold above 0 opens
  // that threshold's file and switches checking on. A file that cannot be
  // opened is reported on the debug output and leaves checking off.
  void ArmCapture(int32_t thresholdMs);
  // One new stamp, oldest first, whether checking is on or off. With checking
  // on, a step deviating from the nominal period by at least the threshold
  // opens (or extends) a window: the up to 24 stamps remembered before, the
  // stamp and the 24 after it. A complete window is flushed to the file.
  // Constant time; never allocates.
  void AddStamp(int64_t frame, int64_t time, int64_t perf);
  // Closes the file and switches checking off; an open window ends with the
  // lines written so far. The ring stays.
  void CloseCapture();

  int32_t ThresholdMs() const { return thresholdMs; }  // 0: checking off
  // Windows opened since the record was made, in any file.
  int64_t WindowsOpened() const { return windowsOpened; }

 private:
  struct Slot {
    int64_t frame = 0;
    int64_t time = 0;
    int64_t perf = 0;
  };
  static constexpr int32_t kRingSize = 25;

  void OpenWindow(int64_t time);
  void WriteLine(const Slot& slot);

  OutputFile file;
  std::string name;
  Slot ring[kRingSize];
  int32_t ringIndex = 0;
  int32_t ringFill = 0;
  int64_t nominalPeriod = kDefaultNominalPeriod;
  int32_t thresholdMs = 0;
  int32_t linesLeft = 0;
  int32_t lineNumber = 0;
  int64_t windowsOpened = 0;
};
