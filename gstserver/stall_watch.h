// Notices when the server's own process did not run (stopped by a signal,
// or a machine too loaded to schedule it): a thread that wakes every 100 ms
// and finds itself 200 ms late or more (shorter stalls make no frame late
// beyond the lateness limit). Frames that such a stall made late
// are the server's delay, not their source's. One watch per process, shared
// by every frame source; it runs while any holds it.
#pragma once

#include <cstdint>

#include "platform/clock.h"

class StallWatch {
 public:
  // Starts the watch thread if none runs; `clock` must outlive every hold.
  explicit StallWatch(const Clock& clock);
  // Stops it when the last holder goes.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The latest stall up to nowNs (monotonic): one still going on (the
  // watch has not woken since 200 ms or more before nowNs) ends at nowNs.
  // False when there was none. A mutex and two reads.
  bool LastStall(int64_t nowNs, int64_t* startNs, int64_t* endNs) const;
};
