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

void FrameNumbering::BeginSession(FrameRate sessionRate) {
  rate = sessionRate;
  sessionStarted = false;
  haveRtp = false;
  haveFirstPts = false;
  haveLeadMin = false;
}

int64_t FrameNumbering::FramesIn(int64_t ns) const {
  return RoundDiv(static_cast<__int128>(ns) * rate.num,
                  static_cast<__int128>(rate.den) * 1'000'000'000);
}

bool FrameNumbering::Raw(const BufferFacts& facts, int64_t* raw, int64_t* streamNs) {
  if (facts.rtp) {
    if (facts.clockRate <= 0) return false;
    // Every packet extends the timestamp, so that wraps are followed.
    if (!haveRtp) {
      haveRtp = true;
      extendedRtpTime = facts.rtpTime;
    } else {
      extendedRtpTime += static_cast<int32_t>(facts.rtpTime - lastRtpTime);
    }
    lastRtpTime = facts.rtpTime;
    if (!facts.marker) return false;
    *raw = RoundDiv(static_cast<__int128>(extendedRtpTime) * rate.num,
                    static_cast<__int128>(facts.clockRate) * rate.den);
    *streamNs = RoundDiv(static_cast<__int128>(extendedRtpTime) * 1'000'000'000, facts.clockRate);
    return true;
  }
  if (facts.hasOffset) {
    *raw = static_cast<int64_t>(facts.offset);
    return true;
  }
  if (facts.hasPts) {
    if (!haveFirstPts) {
      haveFirstPts = true;
      firstPtsNs = facts.ptsNs;
    }
    *raw = FramesIn(facts.ptsNs - firstPtsNs);
    return true;
  }
  return false;
}

bool FrameNumbering::Late(int64_t arrivalNs, int64_t streamNs) {
  const int64_t lead = arrivalNs - streamNs;
  if (!haveLeadMin) {
    haveLeadMin = true;
    leadMinNs = lead;
    leadMinAtNs = arrivalNs;
    return false;
  }
  const int64_t drifted = leadMinNs + (arrivalNs - leadMinAtNs) * kDriftPerMille / 1000;
  if (lead <= drifted) {
    leadMinNs = lead;
    leadMinAtNs = arrivalNs;
    return false;
  }
  const int64_t lateness =
      std::max<int64_t>(kLeastLatenessNs, int64_t{3'000'000'000} * rate.den / rate.num);
  return lead - drifted > lateness;
}

bool FrameNumbering::Number(const BufferFacts& facts, int64_t* frame) {
  int64_t raw = 0;
  int64_t streamNs = 0;
  if (!Raw(facts, &raw, &streamNs)) return false;

  const bool jumped =
      sessionStarted &&
      std::abs(raw - lastRaw - FramesIn(facts.arrivalNs - lastRawArrivalNs)) > FramesIn(kJumpNs);
  if (!sessionStarted || jumped) {
    shift = delivered
                ? lastFrame + std::max<int64_t>(1, FramesIn(facts.arrivalNs - lastArrivalNs)) - raw
                : 0;
    haveLeadMin = false;
  }
  sessionStarted = true;
  lastRaw = raw;
  lastRawArrivalNs = facts.arrivalNs;

  if (facts.rtp && Late(facts.arrivalNs, streamNs)) return false;
  const int64_t number = raw + shift;
  if (delivered && number <= lastFrame) return false;
  delivered = true;
  lastFrame = number;
  lastArrivalNs = facts.arrivalNs;
  *frame = number;
  return true;
}
