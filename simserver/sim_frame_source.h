// One simulated frame source. Frame n is due at n / rate seconds on the
// monotonic clock and arrives 0 to jitter later, unless it is dropped or
// falls into a stall; jitter and drops follow from the seed and the frame
// number alone, so a run repeats exactly. The history is brought up to date
// from the clock whenever stamps are asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/device_server.h"
#include "platform/clock.h"
#include "simserver/sim_config.h"

class SimFrameSource {
 public:
  // Seconds of stamps kept at the source's rate (and never fewer than
  // kMinHistory stamps), so that a logger stalled for seconds still finds
  // every frame it missed.
  static constexpr int kHistorySeconds = 5;
  static constexpr int kMinHistory = 512;

  explicit SimFrameSource(const SimDevice& device);
  // Stamps kept.
  int History() const { return static_cast<int>(ring.size()); }

  // Up to capacity of the newest stamps that have arrived by the clock's
  // now, oldest first; returns how many. time is the system clock's FILETIME
  // at arrival, perf the monotonic clock at arrival in 100 ns units.
  int NewestStamps(const Clock& clock, FrameStamp* buffer, int capacity);

 private:
  int64_t DueNs(int64_t frame) const;
  int64_t ArrivalNs(int64_t frame) const;
  bool Dropped(int64_t frame) const;
  bool Stalled(int64_t frame) const;
  // The last frame due at or before timeNs; -1 when none is.
  int64_t LastDueBy(int64_t timeNs) const;
  void CatchUp(const Clock& clock);

  long double periodNs;
  int64_t jitterNs;
  double dropRate;
  int64_t stallEveryNs;
  int64_t stallNs;
  uint64_t seed;

  // Allocated once: the ring, and the frames one catch-up finds.
  std::vector<FrameStamp> ring;
  std::vector<int64_t> arrived;
  int ringStart = 0;  // oldest
  int ringFill = 0;
  int64_t lastFrameSeen = -1;  // every frame up to this one is in the ring or lost
  // When frame lastFrameSeen + 1 arrives: no catch-up before it can find a
  // frame, since a later frame is due after it (the jitter is below a period).
  int64_t nextArrivalNs = 0;
};
