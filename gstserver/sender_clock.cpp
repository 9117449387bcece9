/*
 * Fits a line through pairs of the sender's wall-clock and RTP times and reads each frame's
 * capture time off it. Packet has to name the stream's SSRC before Report accepts a pair; Report
 * tests the pair against the line, and Add stores it in a ring and refits. Capture100ns reads the
 * line, and also ends its use when reports fall silent or RTP time jumps. Both extend RTP times
 * through the same lastExtended, and no member takes a lock, so calls on one object must not
 * overlap.
 */
#include "gstserver/sender_clock.h"

#include <algorithm>
#include <cmath>

#include "gstserver/ntp_stamp.h"
#include "platform/file_time.h"

namespace {

constexpr double kSecondNs = 1e9;
// How far a fitted slope may be off over the time since the newest pair,
// and the nominal slope before one is fitted (the clock may be off by up
// to kMostDriftPpm).
constexpr double kFittedSlopeError = 100e-6;
constexpr double kNominalSlopeError = SenderClock::kMostDriftPpm * 1e-6;

}  // namespace

const char* SenderClockStateName(SenderClockState state) {
  switch (state) {
    case SenderClockState::kFirstReport:
      return "first_report";
    case SenderClockState::kStep:
      return "step";
    case SenderClockState::kMappingLost:
      return "mapping_lost";
    case SenderClockState::kReportsStopped:
      return "reports_stopped";
    case SenderClockState::kNone:
      break;
  }
  return "none";
}

const char* ReportViaName(ReportVia via) { return via == ReportVia::kNtp64 ? "ntp64" : "rtcp"; }

SenderClock::SenderClock(int32_t clockRate)
    : clockRate(clockRate), nsPerTick(kSecondNs / clockRate) {}

void SenderClock::SetClockRate(int32_t rate, std::vector<SenderClockNote>* notes) {
  if (rate == clockRate || rate <= 0) return;
  Lose("clock_rate", notes);
  clockRate = rate;
  nsPerTick = kSecondNs / rate;
  sloped = false;
}

void SenderClock::NewSsrc(uint32_t ssrc, std::vector<SenderClockNote>* notes) {
  const bool renewed = haveStreamSsrc;
  haveStreamSsrc = true;
  streamSsrc = ssrc;
  if (!renewed) return;
  // Another sender: its RTP time has a base of its own, its clock a rate.
  Lose("ssrc", notes);
  // The next RTP time is then taken as it stands; a difference from the old sender's base would
  // mean nothing.
  haveExtended = false;
  nsPerTick = kSecondNs / clockRate;
  sloped = false;
}

void SenderClock::Lose(const char* why, std::vector<SenderClockNote>* notes) {
  // Nothing is noted when no capture times were being given anyway, so a loss after a stop stays
  // silent.
  if (count > 0 && !stopped) {
    SenderClockNote note;
    note.state = SenderClockState::kMappingLost;
    note.why = why;
    notes->push_back(note);
  }
  count = 0;
  lastNtp64Rtp = -1;
}

int64_t SenderClock::Extend(uint32_t rtpTime) {
  // The difference modulo 2^32, read as signed, carries the count over a wrap and also lets late
  // packets step back: after 4294967290, an rtpTime of 5 is 11 ticks on and gives 4294967301.
  lastExtended =
      haveExtended
          ? lastExtended + static_cast<int32_t>(rtpTime - static_cast<uint32_t>(lastExtended))
          : static_cast<int64_t>(rtpTime);
  haveExtended = true;
  return lastExtended;
}

int64_t SenderClock::PredictNs(int64_t rtp) const {
  return anchorNtpNs + std::llround(nsPerTick * static_cast<double>(rtp - anchorRtp));
}

int64_t SenderClock::SilenceNs() const {
  int64_t intervalNs = kFirstIntervalNs;
  if (count >= 2) {
    const Pair& oldest = pairs[(next - count + kWindow) % kWindow];
    const Pair& newest = pairs[(next - 1 + kWindow) % kWindow];
    // n pairs bound n - 1 intervals: 16 pairs over 15 s give 1 s, so 4 s of silence are allowed.
    intervalNs = (newest.arrivalNs - oldest.arrivalNs) / (count - 1);
  }
  return std::max(kLeastSilenceNs, 4 * intervalNs);
}

void SenderClock::Report(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, int64_t arrivalNs,
                         ReportVia via, std::vector<SenderClockNote>* notes) {
  if (ntp == 0) return;  // a sender that has no wall-clock time to give
  // Only the stream's own source: an RTP session may carry others (audio).
  if (!haveStreamSsrc || ssrc != streamSsrc) return;
  const int64_t rtp = Extend(rtpTime);
  if (via == ReportVia::kNtp64 && rtp == lastNtp64Rtp && count > 0) return;  // the same frame's
  const Pair pair{rtp, NtpStampToUnixNs(ntp), arrivalNs};
  // Kept even when the pair is thinned out below, since Capture100ns gives this time to the frame
  // with the same RTP time.
  if (via == ReportVia::kNtp64) {
    lastNtp64Rtp = rtp;
    lastNtp64Ns = pair.ntpNs;
  }
  lastReportNs = arrivalNs;
  everReported = true;
  if (count == 0 || stopped) {
    SenderClockNote note;
    note.state = SenderClockState::kFirstReport;
    note.via = via;
    notes->push_back(note);
    stopped = false;
    // After a stop the window is still there, so the pair goes on to the step test and may add a
    // second note.
    if (count == 0) {
      Add(pair);
      return;
    }
  }
  const Pair& newest = pairs[(next - 1 + kWindow) % kWindow];
  const double sinceNs = std::abs(static_cast<double>(pair.ntpNs - newest.ntpNs));
  // With 10 s since the newest pair, 60 ms are allowed on the nominal slope (10 + 50), 11 ms on a
  // fitted one (10 + 1).
  const double allowedNs = kStepNs + sinceNs * (sloped ? kFittedSlopeError : kNominalSlopeError);
  const int64_t offNs = pair.ntpNs - PredictNs(rtp);
  if (std::abs(static_cast<double>(offNs)) > allowedNs) {
    SenderClockNote note;
    note.state = SenderClockState::kStep;
    note.stepMs = static_cast<double>(offNs) / 1e6;
    notes->push_back(note);
    // The line starts again from this pair, with the slope it had.
    count = 0;
    Add(pair);
    return;
  }
  // The pair has already renewed lastReportNs, so thinning does not look like silence.
  if (via == ReportVia::kNtp64 && pair.ntpNs - newest.ntpNs < kLeastSpanNs) return;
  Add(pair);
}

void SenderClock::Add(const Pair& pair) {
  pairs[next] = pair;
  next = (next + 1) % kWindow;
  count = std::min(count + 1, kWindow);
  Fit();
}

void SenderClock::Fit() {
  const Pair& newest = pairs[(next - 1 + kWindow) % kWindow];
  const Pair& oldest = pairs[(next - count + kWindow) % kWindow];
  anchorRtp = newest.rtp;
  anchorNtpNs = newest.ntpNs;
  // With too short a span the line only moves to the newest pair; nsPerTick stays as it was.
  if (count < 2 || newest.ntpNs - oldest.ntpNs < kLeastSpanNs) return;
  // Least squares about the newest pair, in doubles of small values.
  double sx = 0;
  double sy = 0;
  for (int i = 0; i < count; ++i) {
    const Pair& p = pairs[(next - 1 - i + kWindow) % kWindow];
    sx += static_cast<double>(p.rtp - newest.rtp);
    sy += static_cast<double>(p.ntpNs - newest.ntpNs);
  }
  const double mx = sx / count;
  const double my = sy / count;
  double sxx = 0;
  double sxy = 0;
  for (int i = 0; i < count; ++i) {
    const Pair& p = pairs[(next - 1 - i + kWindow) % kWindow];
    const double dx = static_cast<double>(p.rtp - newest.rtp) - mx;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(p.ntpNs - newest.ntpNs) - my);
  }
  if (sxx <= 0) return;
  const double nominal = kSecondNs / clockRate;
  const double slope = sxy / sxx;
  const double most = nominal * kMostDriftPpm * 1e-6;
  // At 90000 Hz this keeps the slope within 55.6 ns of 11111.1 ns per tick.
  nsPerTick = std::clamp(slope, nominal - most, nominal + most);
  sloped = true;
  // The line passes through the mean point (mx, my), so at the newest pair, where x is 0, it reads
  // my - nsPerTick * mx.
  anchorNtpNs = newest.ntpNs + std::llround(my - nsPerTick * mx);
}

int64_t SenderClock::Capture100ns(uint32_t rtpTime, int64_t arrivalNs,
                                  std::vector<SenderClockNote>* notes) {
  if (!haveFirstFrame) {
    haveFirstFrame = true;
    firstFrameNs = arrivalNs;
  }
  // everReported is never cleared, so this note can come only before the first accepted pair.
  if (!everReported) {
    if (!noneSaid && arrivalNs - firstFrameNs >= kNoneAfterNs) {
      noneSaid = true;
      SenderClockNote note;
      note.state = SenderClockState::kNone;
      note.afterS = static_cast<double>(arrivalNs - firstFrameNs) / kSecondNs;
      notes->push_back(note);
    }
    return 0;
  }
  if (count == 0 || stopped) return 0;
  if (arrivalNs - lastReportNs > SilenceNs()) {
    stopped = true;
    SenderClockNote note;
    note.state = SenderClockState::kReportsStopped;
    note.silentS = static_cast<double>(arrivalNs - lastReportNs) / kSecondNs;
    notes->push_back(note);
    return 0;
  }
  const int64_t rtp = Extend(rtpTime);
  const Pair& newest = pairs[(next - 1 + kWindow) % kWindow];
  const double rtpNs = static_cast<double>(rtp - newest.rtp) * kSecondNs / clockRate;
  if (std::abs(rtpNs - static_cast<double>(arrivalNs - newest.arrivalNs)) >
      static_cast<double>(kMostRtpJumpNs)) {
    Lose("rtp_time", notes);
    return 0;
  }
  const int64_t ntpNs = rtp == lastNtp64Rtp ? lastNtp64Ns : PredictNs(rtp);
  // Dividing by 100 turns ns into FILETIME units; the constant moves the origin from 1970 to 1601.
  return ntpNs / 100 + kFileTimeUnixEpoch;
}
