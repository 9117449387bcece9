#include "drift/clock_drift.h"

void LineFit::Add(double x, double y) {
  ++n;
  const double dx = x - meanX;
  meanX += dx / static_cast<double>(n);
  meanY += (y - meanY) / static_cast<double>(n);
  sxx += dx * (x - meanX);
  sxy += dx * (y - meanY);
}

std::optional<double> LineFit::Slope() const {
  if (n < 2 || sxx <= 0) return std::nullopt;
  return sxy / sxx;
}

std::optional<int64_t> ClockDrift::Add(int64_t referenceNs, int64_t clockNs) {
  std::optional<int64_t> jump;
  if (readings == 0) {
    firstReference = referenceNs;
    firstClock = clockNs;
  } else {
    const int64_t apart = (clockNs - lastClock) - (referenceNs - lastReference);
    if (apart > kClockJumpNs || apart < -kClockJumpNs) {
      jump = apart;
      closedSxx += stretch.Sxx();
      closedSxy += stretch.Sxy();
      stretch = LineFit();
    }
  }
  ++readings;
  lastReference = referenceNs;
  lastClock = clockNs;
  // Seconds since the first reading, and what the clock gained since then,
  // in seconds; each clock is only subtracted from itself, so the two may
  // count from any origins, and nothing is lost to large ones.
  const int64_t elapsed = referenceNs - firstReference;
  const double x = static_cast<double>(elapsed) * 1e-9;
  const double y = static_cast<double>(clockNs - firstClock - elapsed) * 1e-9;
  stretch.Add(x, y);
  return jump;
}

std::optional<double> ClockDrift::Ppm() const {
  const double sxx = closedSxx + stretch.Sxx();
  if (!(sxx > 0)) return std::nullopt;
  return (closedSxy + stretch.Sxy()) / sxx * 1e6;
}
