/*
 * Compares a tick's start with the last recorded end plus the interval, changing no state.
 */
#include "logger/stall_detector.h"

std::optional<TickStall> StallDetector::TickBegan(int64_t startNs) const {
  if (!lastEndNs) return std::nullopt;
  const int64_t dueNs = *lastEndNs + intervalNs;
  const int64_t lateNs = startNs - dueNs;
  if (lateNs < kStallNs) return std::nullopt;
  return TickStall{dueNs, lateNs};
}
