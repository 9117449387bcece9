#include "devices/stall_detector.h"

#include <algorithm>

void StallDetector::Received(int64_t receivedNs, int64_t readNs) {
  if (readNs - receivedNs >= kStallNs) Add(receivedNs, readNs);
  runningNs = std::max(runningNs, readNs);
}

void StallDetector::Polled(int64_t nowNs) {
  if (lastPollNs >= 0 && nowNs >= lastPollNs) {
    const int64_t gapNs = nowNs - lastPollNs;
    // A poller late for once shows the process stopped; one that polls
    // when it pleases shows nothing. Datagrams read meanwhile show it ran.
    const int64_t fromNs = std::max(lastPollNs, runningNs);
    if (onCadence && gapNs >= kStallNs && nowNs - fromNs >= kStallNs) Add(fromNs, nowNs);
    onCadence = gapNs < kStallNs;
  }
  lastPollNs = std::max(lastPollNs, nowNs);
  runningNs = std::max(runningNs, nowNs);
}

void StallDetector::Ran(int64_t nowNs, int64_t idleNs) {
  runningNs = std::max(runningNs, nowNs + idleNs);
}

void StallDetector::Forget() {
  lastPollNs = -1;
  onCadence = false;
}

bool StallDetector::Last(Stall* stall) const {
  if (haveStall) *stall = last;
  return haveStall;
}

void StallDetector::Add(int64_t startNs, int64_t endNs) {
  if (haveStall && startNs <= last.endNs + kStallNs && endNs >= last.startNs - kStallNs) {
    last.startNs = std::min(last.startNs, startNs);
    last.endNs = std::max(last.endNs, endNs);
    return;
  }
  if (haveStall && endNs < last.startNs) return;  // an older one, seen late: the latest stands
  haveStall = true;
  last = Stall{startNs, endNs};
}
