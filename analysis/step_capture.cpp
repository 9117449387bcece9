#include "analysis/step_capture.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "analysis/device_file.h"
#include "platform/local_time.h"

namespace {

// The step-over file's text: a header opens each window, then stamp lines.
constexpr char kWindowHeader[] =
    "#;frame;time;perf;%d-%02d-%02d_%02d:%02d:%02d.%03d;-----------------------\n";
// A stamp line is "%d;%lld;%lld;%lld;\n": line number, frame, time, perf.
// Formatted by hand, as windows write some 50 lines at a time.
constexpr size_t kStampLineMax = 4 * (20 + 1) + 1;  // four fields of up to 20 characters

char* AppendField(char* out, int64_t value) {
  out = std::to_chars(out, out + 20, value).ptr;
  *out++ = ';';
  return out;
}

// The deviating stamp and the 24 after it.
constexpr int32_t kWindowLines = 25;

// Stamp times come from the device server: the deviation wraps rather than
// overflows, and its size is taken unsigned so that INT64_MIN has one. A
// size of 2^31 ms or more, beyond any threshold, deviates at all of them.
bool Deviates(int64_t time, int64_t previousTime, int64_t nominalPeriod, int32_t thresholdMs) {
  const uint64_t delta = static_cast<uint64_t>(time) - static_cast<uint64_t>(nominalPeriod) -
                         static_cast<uint64_t>(previousTime);
  const uint64_t size = static_cast<int64_t>(delta) < 0 ? 0 - delta : delta;
  return size >= static_cast<uint64_t>(thresholdMs) * 10000;
}

}  // namespace

void StepCapture::ResetCapture(const std::string& deviceName, int64_t period) {
  CloseCapture();
  name = deviceName;
  nominalPeriod = period;
  ringIndex = 0;
  ringFill = 0;
}

void StepCapture::ArmCapture(int32_t threshold) {
  CloseCapture();
  if (threshold <= 0) return;
  if (OpenDeviceFile(file, StepOverFileName(threshold, name), name)) thresholdMs = threshold;
}

void StepCapture::AddStamp(int64_t frame, int64_t time, int64_t perf) {
  const int64_t previousTime = ring[ringIndex].time;
  const bool hasPrevious = ringFill > 0;
  ringIndex = ringIndex == kRingSize - 1 ? 0 : ringIndex + 1;
  ring[ringIndex] = Slot{frame, time, perf};
  if (ringFill < kRingSize) ++ringFill;

  if (thresholdMs > 0 && hasPrevious && Deviates(time, previousTime, nominalPeriod, thresholdMs)) {
    if (linesLeft == 0) OpenWindow(time);
    linesLeft = kWindowLines;  // a deviation inside a window extends it
  }
  if (linesLeft > 0) {
    WriteLine(ring[ringIndex]);
    if (--linesLeft == 0) file.Flush();
  }
}

void StepCapture::CloseCapture() {
  file.Close();
  thresholdMs = 0;
  linesLeft = 0;
  lineNumber = 0;
}

void StepCapture::OpenWindow(int64_t time) {
  LocalTime t;  // zeros when the conversion fails
  FileTimeToLocal(FileTime{time}, &t);
  file.Print(kWindowHeader, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  ++windowsOpened;
  lineNumber = 0;
  // The stamps remembered before the newest one, oldest first.
  for (int32_t back = ringFill - 1; back >= 1; --back) {
    WriteLine(ring[(ringIndex - back + kRingSize) % kRingSize]);
  }
}

void StepCapture::WriteLine(const Slot& slot) {
  ++lineNumber;
  char line[kStampLineMax];
  char* end = AppendField(line, lineNumber);
  end = AppendField(end, slot.frame);
  end = AppendField(end, slot.time);
  end = AppendField(end, slot.perf);
  *end++ = '\n';
  file.Write(std::string_view(line, static_cast<size_t>(end - line)));
}
