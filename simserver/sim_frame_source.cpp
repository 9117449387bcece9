#include "simserver/sim_frame_source.h"

#include <algorithm>
#include <cmath>

#include "platform/file_time.h"

namespace {

// splitmix64: a well-mixed value from the seed, the frame and the purpose.
uint64_t Mix(uint64_t seed, int64_t frame, uint64_t purpose) {
  uint64_t z = seed ^ (static_cast<uint64_t>(frame) * 0x9E3779B97F4A7C15u) ^ (purpose << 56);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

SimFrameSource::SimFrameSource(const SimDevice& device)
    : periodNs(1e9L / device.rate),
      jitterNs(device.jitterNs),
      dropRate(device.dropRate),
      stallEveryNs(device.stallEveryNs),
      stallNs(device.stallNs),
      seed(device.seed) {
  const auto history = static_cast<size_t>(std::ceil(device.rate * kHistorySeconds));
  ring.resize(std::max<size_t>(history, kMinHistory));
  arrived.reserve(ring.size());
}

int64_t SimFrameSource::DueNs(int64_t frame) const { return std::llroundl(frame * periodNs); }

int64_t SimFrameSource::ArrivalNs(int64_t frame) const {
  if (jitterNs == 0) return DueNs(frame);
  return DueNs(frame) + static_cast<int64_t>(Mix(seed, frame, 1) % (jitterNs + 1));
}

bool SimFrameSource::Dropped(int64_t frame) const {
  return dropRate > 0 && static_cast<double>(Mix(seed, frame, 2) >> 11) * 0x1p-53 < dropRate;
}

bool SimFrameSource::Stalled(int64_t frame) const {
  return stallEveryNs > 0 && DueNs(frame) % stallEveryNs >= stallEveryNs - stallNs;
}

int64_t SimFrameSource::LastDueBy(int64_t timeNs) const {
  if (timeNs < 0) return -1;
  // Rounding makes the estimate off by at most one either way.
  auto frame = static_cast<int64_t>(std::floor(timeNs / periodNs));
  while (DueNs(frame + 1) <= timeNs) ++frame;
  while (frame >= 0 && DueNs(frame) > timeNs) --frame;
  return frame;
}

void SimFrameSource::CatchUp(const Clock& clock) {
  int64_t nowNs = clock.MonotonicNs();
  // Most polls come between two frames: one clock read tells.
  if (nowNs < nextArrivalNs) return;
  // The system clock as it stands against the monotonic one now.
  int64_t fileTimeAtZero = clock.SystemTime100ns() + kFileTimeUnixEpoch - nowNs / 100;
  int64_t last = LastDueBy(nowNs);
  // Jitter is below one period, so only the last frame due can still be on its way.
  if (last >= 0 && ArrivalNs(last) > nowNs) --last;
  if (last <= lastFrameSeen) return;

  // Newest first, back to what the ring already has or until the ring is
  // full; a stall is skipped whole, so a long gap costs nothing.
  // The walk is bounded too: with drops near certain, a ring's worth of
  // arrivals could lie a boot's worth of frames back.
  constexpr int64_t kMaxWalk = int64_t{1} << 16;
  const int history = History();
  arrived.clear();
  int64_t walked = 0;
  for (int64_t frame = last;
       frame > lastFrameSeen && arrived.size() < ring.size() && walked < kMaxWalk; ++walked) {
    if (Stalled(frame)) {
      int64_t stallStart = DueNs(frame) - DueNs(frame) % stallEveryNs + stallEveryNs - stallNs;
      frame = LastDueBy(stallStart - 1);
      continue;
    }
    if (!Dropped(frame)) arrived.push_back(frame);
    --frame;
  }
  for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) {
    int64_t perf = ArrivalNs(*it) / 100;
    FrameStamp stamp{*it, fileTimeAtZero + perf, perf, 0};
    if (ringFill < history) {
      ring[(ringStart + ringFill++) % history] = stamp;
    } else {
      ring[ringStart] = stamp;
      ringStart = (ringStart + 1) % history;
    }
  }
  lastFrameSeen = last;
  nextArrivalNs = ArrivalNs(last + 1);
}

int SimFrameSource::NewestStamps(const Clock& clock, FrameStamp* buffer, int capacity) {
  CatchUp(clock);
  int count = capacity < ringFill ? capacity : ringFill;
  const int history = History();
  for (int i = 0; i < count; ++i) {
    buffer[i] = ring[(ringStart + ringFill - count + i) % history];
  }
  return count;
}
