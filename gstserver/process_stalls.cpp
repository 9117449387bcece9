/*
 * Forwards receive times and polls from different threads to one detector, whose latest stall any
 * source can then read.
 */
#include "gstserver/process_stalls.h"

void ProcessStalls::Received(int64_t receivedNs, int64_t readNs) {
  std::lock_guard lock(mutex);
  detector.Received(receivedNs, readNs);
}

void ProcessStalls::Polled(int64_t nowNs) {
  std::lock_guard lock(mutex);
  detector.Polled(nowNs);
}

bool ProcessStalls::Last(Stall* stall) const {
  std::lock_guard lock(mutex);
  return detector.Last(stall);
}
