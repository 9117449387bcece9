// Two clocks read side by side, once per row: how fast one runs against the
// other (drift in ppm, least squares) and where it jumped. Shared by the run
// report, which reads the clocks back from the files, and the metrics, which
// get them from the logger. Constant memory, O(1) per reading.
#pragma once

#include <cstdint>
#include <optional>

// Two clocks that move apart by more than this between two rows jumped.
constexpr int64_t kClockJumpNs = 10'000'000;  // 10 ms

// The least-squares line through points (x, y), kept as running means and
// co-moments, so that long runs add no rounding of large sums.
class LineFit {
 public:
  void Add(double x, double y);
  // dy/dx; none until two points with different x.
  std::optional<double> Slope() const;
  int64_t Points() const { return n; }
  // Sums of squares of x and of products about the means: the slope of
  // several fits that share it is the sum of their sxy over that of sxx.
  double Sxx() const { return sxx; }
  double Sxy() const { return sxy; }

 private:
  int64_t n = 0;
  double meanX = 0;
  double meanY = 0;
  double sxx = 0;  // sum of (x - meanX)^2
  double sxy = 0;  // sum of (x - meanX)(y - meanY)
};

class ClockDrift {
 public:
  // One reading of both clocks, nanoseconds from any origin, readings in
  // order. When the clock moved apart from the reference by more than
  // kClockJumpNs since the last reading, returns by how much (positive: the
  // clock went ahead). The drift is that of the stretches between jumps:
  // each stretch gets a line of its own, all of one slope.
  std::optional<int64_t> Add(int64_t referenceNs, int64_t clockNs);
  // (clock - reference) per unit of reference time, in millionths; none
  // until two readings.
  std::optional<double> Ppm() const;
  int64_t Readings() const { return readings; }

 private:
  LineFit stretch;       // since the last jump
  double closedSxx = 0;  // of the stretches before it
  double closedSxy = 0;
  int64_t readings = 0;
  int64_t firstReference = 0;
  int64_t firstClock = 0;
  int64_t lastReference = 0;
  int64_t lastClock = 0;
};
