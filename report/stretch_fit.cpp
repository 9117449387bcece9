/*
 * Fits straight lines to a stream of points without storing them. Add gathers points into blocks,
 * each block's mean updates the running moments of the open stretch, and Break folds those moments
 * into the closed totals. Slope and Level finish a copy of the state, so they can be asked midway
 * and Add can go on afterwards.
 */
#include "report/stretch_fit.h"

#include <algorithm>
#include <cmath>

bool Measured::Short() const { return seconds < kShortFitSeconds; }

void StretchFit::Add(double x, double y) {
  if (n == 0 && blockN == 0) firstX = x;
  lastX = x;
  ++blockN;
  blockX += x;
  blockY += y;
  if (blockN == kBlockPoints) FlushBlock();
}

void StretchFit::FlushBlock() {
  if (blockN == 0) return;
  AddMean(blockX / static_cast<double>(blockN), blockY / static_cast<double>(blockN));
  blockN = 0;
  blockX = blockY = 0;
}

void StretchFit::AddMean(double x, double y) {
  ++n;
  const double dx = x - meanX;
  const double dy = y - meanY;
  meanX += dx / static_cast<double>(n);
  meanY += dy / static_cast<double>(n);
  // One deviation is from the old mean and one from the new, which keeps the sum exact: x of 1
  // then 3 adds 0, then 2 * 1 = 2.
  sxx += dx * (x - meanX);
  sxy += dx * (y - meanY);
  syy += dy * (y - meanY);
}

void StretchFit::Close() {
  FlushBlock();
  // A Break with no points since the last one must not count as a stretch, as that would cost
  // Slope a degree of freedom.
  if (n == 0) return;
  points += n;
  ++stretches;
  closedSxx += sxx;
  closedSxy += sxy;
  closedSyy += syy;
  closedSeconds += lastX - firstX;
  n = 0;
  meanX = meanY = sxx = sxy = syy = 0;
}

void StretchFit::Break() { Close(); }

std::optional<Measured> StretchFit::Slope(double scale) const {
  StretchFit all = *this;
  all.Close();
  // One intercept per stretch and one shared slope are fitted: 10 blocks in 2 stretches leave 7.
  const int64_t dof = all.points - all.stretches - 1;
  if (dof < 1 || !(all.closedSxx > 0)) return std::nullopt;
  const double slope = all.closedSxy / all.closedSxx;
  // Rounding can take a near-perfect fit's residual just below 0, and its root would be NaN.
  const double residual = std::max(0.0, all.closedSyy - slope * all.closedSxy);
  const double error = std::sqrt(residual / static_cast<double>(dof) / all.closedSxx);
  return Measured{slope * scale, StudentT95(dof) * error * std::fabs(scale), all.closedSeconds};
}

std::optional<Measured> StretchFit::Level() const {
  StretchFit open = *this;
  open.FlushBlock();
  const int64_t dof = open.n - 2;
  if (dof < 1 || !(open.sxx > 0)) return std::nullopt;
  const double residual = std::max(0.0, open.syy - open.sxy * open.sxy / open.sxx);
  const double error = std::sqrt(residual / static_cast<double>(dof) / static_cast<double>(open.n));
  return Measured{open.meanY, StudentT95(dof) * error, open.lastX - open.firstX};
}

double StudentT95(int64_t dof) {
  static constexpr double kSmall[] = {12.706, 4.303, 3.182, 2.776, 2.571,
                                      2.447,  2.365, 2.306, 2.262, 2.228};
  if (dof <= 0) return INFINITY;
  if (dof <= 10) return kSmall[dof - 1];
  // Cornish-Fisher expansion about the normal quantile; within 0.001 from 11 on.
  const double z = 1.959964, v = static_cast<double>(dof);
  const double z3 = z * z * z, z5 = z3 * z * z, z7 = z5 * z * z;
  return z + (z3 + z) / (4 * v) + (5 * z5 + 16 * z3 + 3 * z) / (96 * v * v) +
         (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * v * v * v);
}

Measured Pool(const Measured& a, const Measured& b) {
  const double seconds = a.seconds + b.seconds;
  // A zero uncertainty would give an infinite weight below, and the quotient would be NaN.
  if (!(a.uncertainty > 0) || !(b.uncertainty > 0)) {
    // An exact fit (no scatter at all) outweighs any other.
    if (a.uncertainty > 0) return {b.value, b.uncertainty, seconds};
    if (b.uncertainty > 0) return {a.value, a.uncertainty, seconds};
    return {(a.value + b.value) / 2, 0, seconds};
  }
  // 10 ± 1 and 13 ± 2 weigh 1 and 0.25, giving 10.6 ± 0.89.
  const double wa = 1 / (a.uncertainty * a.uncertainty);
  const double wb = 1 / (b.uncertainty * b.uncertainty);
  return {(a.value * wa + b.value * wb) / (wa + wb), 1 / std::sqrt(wa + wb), seconds};
}
