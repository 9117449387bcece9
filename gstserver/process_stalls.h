// The server process's stalls as its frame sources' datagrams and its
// callers' polls show them (StallDetector), one for every source of a
// server, so that a stall one socket shows excuses the frames of all.
// Thread-safe: one mutex, held for a few comparisons.
#pragma once

#include <cstdint>
#include <mutex>

#include "devices/stall_detector.h"

class ProcessStalls {
 public:
  ProcessStalls() = default;
  ProcessStalls(const ProcessStalls&) = delete;
  ProcessStalls& operator=(const ProcessStalls&) = delete;

  // As StallDetector's.
  void Received(int64_t receivedNs, int64_t readNs);
  void Polled(int64_t nowNs);
  bool Last(Stall* stall) const;

 private:
  mutable std::mutex mutex;
  StallDetector detector;
};
