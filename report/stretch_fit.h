// A clock's rate against another as a measurement: the least-squares slope
// of stretches of points, each stretch with an intercept of its own (a jump
// between stretches bends nothing) and all of one slope, with its
// uncertainty from the scatter about the lines. Rows a clock is read in
// are not independent (a last frame's lag repeats as the rates beat), so
// the points are fitted as means of kBlockPoints in a row ("batch
// means"), whose scatter is near independent. Constant memory.
#pragma once

#include <cstdint>
#include <optional>

// A figure fitted to data, with what the data allow of it.
struct Measured {
  double value = 0;
  double uncertainty = 0;  // half the 95 % confidence interval, same unit
  double seconds = 0;      // of data behind it (the stretches fitted, summed)
  // Less than kShortFitSeconds of data: the figure is shown as such.
  bool Short() const;
};
constexpr double kShortFitSeconds = 60;

constexpr int64_t kBlockPoints = 10;

class StretchFit {
 public:
  // x in seconds, in order within a stretch.
  void Add(double x, double y);
  // The next point starts a new stretch.
  void Break();
  // The slope times `scale` (1e6: ppm); none without 2 blocks more than
  // there are stretches, or without spread in x.
  std::optional<Measured> Slope(double scale) const;
  // Of a fit of one stretch (no Break): the line's value at the mean x,
  // which is the mean y, with its uncertainty from the scatter about the
  // line (the least a level's uncertainty can be: it does not depend on the
  // slope's). None without 3 blocks.
  std::optional<Measured> Level() const;

 private:
  void AddMean(double x, double y);
  void FlushBlock();
  void Close();

  // The open block.
  int64_t blockN = 0;
  double blockX = 0;
  double blockY = 0;

  // The open stretch, as running means and co-moments.
  int64_t n = 0;
  double firstX = 0;
  double lastX = 0;
  double meanX = 0;
  double meanY = 0;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  // The stretches before it.
  int64_t points = 0;
  int64_t stretches = 0;
  double closedSxx = 0;
  double closedSxy = 0;
  double closedSyy = 0;
  double closedSeconds = 0;
};

// Two measurements of one figure from different data as one: weighted by
// the inverse of their variances.
Measured Pool(const Measured& a, const Measured& b);

// The two-sided 95 % quantile of Student's t with `dof` degrees of freedom.
double StudentT95(int64_t dof);
