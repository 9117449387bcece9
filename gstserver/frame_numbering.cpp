#include "gstserver/frame_numbering.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int64_t kJumpNs = 10'000'000'000;
constexpr int64_t kLeastLatenessNs = 250'000'000;
constexpr int64_t kDriftPerMille = 1;  // leadMin may rise 1 ns per us

// a / b rounded half away from zero, b > 0.
int64_t RoundDiv(__int128 a, __int128 b) {
  return static_cast<int64_t>(a >= 0 ? (2 * a + b) / (2 * b) : -((-2 * a + b) / (2 * b)));
}

}  // namespace

void FrameNumbering::BeginSession(FrameRate rate) {
  rate_ = rate;
  sessionStarted_ = false;
  haveRtp_ = false;
  haveFirstPts_ = false;
  haveLeadMin_ = false;
}

int64_t FrameNumbering::FramesIn(int64_t ns) const {
  return RoundDiv(static_cast<__int128>(ns) * rate_.num,
                  static_cast<__int128>(rate_.den) * 1'000'000'000);
}

bool FrameNumbering::Raw(const BufferFacts& facts, int64_t* raw, int64_t* streamNs) {
  if (facts.rtp) {
    if (facts.clockRate <= 0) return false;
    // Every packet extends the timestamp, so that wraps are followed.
    if (!haveRtp_) {
      haveRtp_ = true;
      extendedRtpTime_ = facts.rtpTime;
    } else {
      extendedRtpTime_ += static_cast<int32_t>(facts.rtpTime - lastRtpTime_);
    }
    lastRtpTime_ = facts.rtpTime;
    if (!facts.marker) return false;
    *raw = RoundDiv(static_cast<__int128>(extendedRtpTime_) * rate_.num,
                    static_cast<__int128>(facts.clockRate) * rate_.den);
    *streamNs = RoundDiv(static_cast<__int128>(extendedRtpTime_) * 1'000'000'000, facts.clockRate);
    return true;
  }
  if (facts.hasOffset) {
    *raw = static_cast<int64_t>(facts.offset);
    return true;
  }
  if (facts.hasPts) {
    if (!haveFirstPts_) {
      haveFirstPts_ = true;
      firstPtsNs_ = facts.ptsNs;
    }
    *raw = FramesIn(facts.ptsNs - firstPtsNs_);
    return true;
  }
  return false;
}

bool FrameNumbering::Late(int64_t arrivalNs, int64_t streamNs) {
  const int64_t lead = arrivalNs - streamNs;
  if (!haveLeadMin_) {
    haveLeadMin_ = true;
    leadMinNs_ = lead;
    leadMinAtNs_ = arrivalNs;
    return false;
  }
  const int64_t drifted = leadMinNs_ + (arrivalNs - leadMinAtNs_) * kDriftPerMille / 1000;
  if (lead <= drifted) {
    leadMinNs_ = lead;
    leadMinAtNs_ = arrivalNs;
    return false;
  }
  const int64_t lateness =
      std::max<int64_t>(kLeastLatenessNs, int64_t{3'000'000'000} * rate_.den / rate_.num);
  return lead - drifted > lateness;
}

bool FrameNumbering::Number(const BufferFacts& facts, int64_t* frame) {
  int64_t raw = 0;
  int64_t streamNs = 0;
  if (!Raw(facts, &raw, &streamNs)) return false;

  const bool jumped =
      sessionStarted_ &&
      std::abs(raw - lastRaw_ - FramesIn(facts.arrivalNs - lastRawArrivalNs_)) > FramesIn(kJumpNs);
  if (!sessionStarted_ || jumped) {
    shift_ = delivered_ ? lastFrame_ + std::max<int64_t>(1, FramesIn(facts.arrivalNs - lastArrivalNs_)) - raw
                        : 0;
    haveLeadMin_ = false;
  }
  sessionStarted_ = true;
  lastRaw_ = raw;
  lastRawArrivalNs_ = facts.arrivalNs;

  if (facts.rtp && Late(facts.arrivalNs, streamNs)) return false;
  const int64_t number = raw + shift_;
  if (delivered_ && number <= lastFrame_) return false;
  delivered_ = true;
  lastFrame_ = number;
  lastArrivalNs_ = facts.arrivalNs;
  *frame = number;
  return true;
}
