// When the sender captured each frame, in the sender's own wall clock, from
// what its RTP stream says: RTCP sender reports (RFC 3550, 6.4.1) and the
// ntp-64 header extension (RFC 6051) each pair a wall-clock time (NTP) with
// an RTP time. Pure arithmetic: the frame source feeds it the pairs, the
// SSRC of each packet and the RTP time of each frame it numbers.
//
// The mapping is a least-squares line of NTP time against (extended) RTP
// time through the last kWindow pairs, as an NTP client fits its samples,
// so that a sender whose wall clock runs off its RTP clock by a few hundred
// ppm is followed. Pairs come from the sender's own two clocks, read
// together: no network jitter is in them, and a pair more than kStepNs (plus
// the slope's uncertainty over the time since the newest pair) off the line
// is a step of the sender's clock: the line starts again from it, keeping
// its slope. ntp-64 pairs go into the line at most one per kLeastSpanNs of
// NTP time (so that the window spans seconds, not frames); a frame whose
// packets carry the extension takes its time from it as it stands.
//
// What it notes (SenderClockNote), each once per change:
// - first report: the first pair that makes capture times known, again
//   after the mapping was lost or the reports stopped;
// - step: a pair off the line (above);
// - mapping lost: packets of a new SSRC (a new sender; reports count only
//   for the SSRC of the stream's packets),
//   frames whose RTP time is more than kMostRtpJumpNs off the reports' by
//   their arrival (the sender's RTP time jumped: restarted, its base moved),
//   or a new RTP clock rate; capture times are unknown until its next pair;
// - reports stopped: no pair for max(kLeastSilenceNs, 4 mean intervals
//   between the pairs in the window, or 4 x kFirstIntervalNs with one),
//   judged at each frame; capture times are unknown until the next pair;
// - none: no pair at all while frames came for kNoneAfterNs from the first.
//
// Cost: Packet is a comparison; Capture100ns a few multiplications; a
// report that enters the line refits it over the window (kWindow terms).
// No allocation once the notes' vector has room.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

enum class SenderClockState { kFirstReport, kStep, kMappingLost, kReportsStopped, kNone };
// "first_report", "step", "mapping_lost", "reports_stopped", "none".
const char* SenderClockStateName(SenderClockState state);

enum class ReportVia { kRtcp, kNtp64 };
// "rtcp", "ntp64".
const char* ReportViaName(ReportVia via);

struct SenderClockNote {
  SenderClockState state = SenderClockState::kNone;
  ReportVia via = ReportVia::kRtcp;  // first report: what gave it
  double stepMs = 0;                 // step: how far the sender's clock moved (+: ahead)
  const char* why = "";              // mapping lost: "ssrc", "rtp_time" or "clock_rate"
  double silentS = 0;                // reports stopped: seconds since the last pair
  double afterS = 0;                 // none: seconds of frames without one
};

class SenderClock {
 public:
  static constexpr int kWindow = 16;
  static constexpr int64_t kStepNs = 10'000'000;
  static constexpr int64_t kLeastSpanNs = 1'000'000'000;
  static constexpr int64_t kMostRtpJumpNs = 2'000'000'000;
  static constexpr int64_t kLeastSilenceNs = 2'000'000'000;
  static constexpr int64_t kFirstIntervalNs = 5'000'000'000;  // RTCP's least interval
  static constexpr int64_t kNoneAfterNs = 8'000'000'000;      // RTCP's first report comes by 3.75 s
  // A slope further off nominal is the caps' clock rate, not the sender's clock.
  static constexpr double kMostDriftPpm = 5000;

  explicit SenderClock(int32_t clockRate = 90000);

  // The stream's RTP clock rate (Hz), at each new pipeline; a new one loses the mapping.
  void SetClockRate(int32_t rate, std::vector<SenderClockNote>* notes);
  // Every RTP packet of the stream: its SSRC.
  void Packet(uint32_t ssrc, std::vector<SenderClockNote>* notes) {
    if (ssrc != streamSsrc || !haveStreamSsrc) NewSsrc(ssrc, notes);
  }
  // A pair of the sender's: `ntp` (NTP timestamp, 0: none) at RTP time
  // `rtpTime` of source `ssrc`, received at arrivalNs (monotonic).
  // Pairs of another source than the stream's last packet, or before its
  // first, are ignored.
  void Report(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, int64_t arrivalNs, ReportVia via,
              std::vector<SenderClockNote>* notes);
  // The capture time of a frame of RTP time rtpTime that arrived at
  // arrivalNs (monotonic): FILETIME (100 ns since 1601-01-01 UTC in the
  // sender's clock), 0 when not known.
  int64_t Capture100ns(uint32_t rtpTime, int64_t arrivalNs, std::vector<SenderClockNote>* notes);

  // The sender's wall clock against its RTP clock at its nominal rate,
  // ppm (+: the wall clock runs fast); 0 until the pairs span kLeastSpanNs.
  double DriftPpm() const { return (nsPerTick * clockRate / 1e9 - 1) * 1e6; }
  // Whether "none" was said and no pair came since.
  bool None() const { return noneSaid && !everReported; }

 private:
  struct Pair {
    int64_t rtp = 0;    // extended
    int64_t ntpNs = 0;  // ns since 1970 in the sender's clock
    int64_t arrivalNs = 0;
  };
  void NewSsrc(uint32_t ssrc, std::vector<SenderClockNote>* notes);
  void Lose(const char* why, std::vector<SenderClockNote>* notes);
  int64_t Extend(uint32_t rtpTime);
  int64_t PredictNs(int64_t rtp) const;
  void Add(const Pair& pair);
  void Fit();
  int64_t SilenceNs() const;

  int32_t clockRate;
  bool haveStreamSsrc = false;
  uint32_t streamSsrc = 0;
  bool haveExtended = false;
  int64_t lastExtended = 0;

  std::array<Pair, kWindow> pairs;
  int count = 0;  // pairs in the window: pairs[(next - count .. next - 1) % kWindow]
  int next = 0;
  // The line: ntpNs = anchorNtpNs + nsPerTick * (rtp - anchorRtp).
  int64_t anchorRtp = 0;
  int64_t anchorNtpNs = 0;
  double nsPerTick = 1e9 / 90000;
  bool sloped = false;        // nsPerTick fitted, not nominal
  int64_t lastReportNs = 0;   // arrival of the last pair of any kind
  int64_t lastNtp64Rtp = -1;  // extended RTP time of the last ntp-64 pair
  int64_t lastNtp64Ns = 0;
  bool stopped = false;  // reports stopped was said; no pair since
  bool everReported = false;
  bool haveFirstFrame = false;
  int64_t firstFrameNs = 0;
  bool noneSaid = false;
};
