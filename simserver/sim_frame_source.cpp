#include "simserver/sim_frame_source.h"

#include <cmath>
#include <vector>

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
    : periodNs_(1e9L / device.rate),
      jitterNs_(device.jitterNs),
      dropRate_(device.dropRate),
      stallEveryNs_(device.stallEveryNs),
      stallNs_(device.stallNs),
      seed_(device.seed) {}

int64_t SimFrameSource::DueNs(int64_t frame) const { return std::llroundl(frame * periodNs_); }

int64_t SimFrameSource::ArrivalNs(int64_t frame) const {
  if (jitterNs_ == 0) return DueNs(frame);
  return DueNs(frame) + static_cast<int64_t>(Mix(seed_, frame, 1) % (jitterNs_ + 1));
}

bool SimFrameSource::Dropped(int64_t frame) const {
  return dropRate_ > 0 && static_cast<double>(Mix(seed_, frame, 2) >> 11) * 0x1p-53 < dropRate_;
}

bool SimFrameSource::Stalled(int64_t frame) const {
  return stallEveryNs_ > 0 && DueNs(frame) % stallEveryNs_ >= stallEveryNs_ - stallNs_;
}

int64_t SimFrameSource::LastDueBy(int64_t timeNs) const {
  if (timeNs < 0) return -1;
  // Rounding makes the estimate off by at most one either way.
  auto frame = static_cast<int64_t>(std::floor(timeNs / periodNs_));
  while (DueNs(frame + 1) <= timeNs) ++frame;
  while (frame >= 0 && DueNs(frame) > timeNs) --frame;
  return frame;
}

void SimFrameSource::CatchUp(const Clock& clock) {
  int64_t nowNs = clock.MonotonicNs();
  // The system clock as it stands against the monotonic one now.
  int64_t fileTimeAtZero = clock.SystemTime100ns() + kFileTimeUnixEpoch - nowNs / 100;
  int64_t last = LastDueBy(nowNs);
  // Jitter is below one period, so only the last frame due can still be on its way.
  if (last >= 0 && ArrivalNs(last) > nowNs) --last;
  if (last <= lastFrameSeen_) return;

  // Newest first, back to what the ring already has or until the ring is
  // full; a stall is skipped whole, so a long gap costs nothing.
  // The walk is bounded too: with drops near certain, kHistory arrivals could lie
  // a boot's worth of frames back.
  constexpr int64_t kMaxWalk = int64_t{1} << 16;
  std::vector<int64_t> arrived;
  int64_t walked = 0;
  for (int64_t frame = last;
       frame > lastFrameSeen_ && arrived.size() < kHistory && walked < kMaxWalk; ++walked) {
    if (Stalled(frame)) {
      int64_t stallStart = DueNs(frame) - DueNs(frame) % stallEveryNs_ + stallEveryNs_ - stallNs_;
      frame = LastDueBy(stallStart - 1);
      continue;
    }
    if (!Dropped(frame)) arrived.push_back(frame);
    --frame;
  }
  for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) {
    int64_t perf = ArrivalNs(*it) / 100;
    FrameStamp stamp{*it, fileTimeAtZero + perf, perf, 0};
    if (ringFill_ < kHistory) {
      ring_[(ringStart_ + ringFill_++) % kHistory] = stamp;
    } else {
      ring_[ringStart_] = stamp;
      ringStart_ = (ringStart_ + 1) % kHistory;
    }
  }
  lastFrameSeen_ = last;
}

int SimFrameSource::NewestStamps(const Clock& clock, FrameStamp* buffer, int capacity) {
  CatchUp(clock);
  int count = capacity < ringFill_ ? capacity : ringFill_;
  for (int i = 0; i < count; ++i) {
    buffer[i] = ring_[(ringStart_ + ringFill_ - count + i) % kHistory];
  }
  return count;
}
