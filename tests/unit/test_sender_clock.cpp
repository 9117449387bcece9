// The sender's clock as its reports tell it (SenderClock), on simulated
// senders whose truth is exact: a wall clock ahead, fast, stepped; reports
// that stop or never come; the ntp-64 extension; a new SSRC and an RTP time
// that jumps.
#include "gstserver/sender_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gstserver/ntp_stamp.h"
#include "platform/file_time.h"

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kStartUnixNs = 1'798'000'000 * kSecondNs;  // 2026-12
constexpr int64_t kFramePeriodNs = 40'000'000;               // 25 fps
constexpr int64_t kPathNs = 3'000'000;                       // sender to receiver
constexpr uint32_t kRtpBase = 0xFFF00000u;                   // wraps within the first minute

struct Sender {
  double offsetMs = 0;
  double ppm = 0;  // its wall clock against true time (its RTP clock is true)
  double stepAtS = -1;
  double stepMs = 0;
  double reportsUntilS = 1e9;
  double reportEveryS = 5;
  bool reports = true;
  bool ntp64 = false;  // every frame carries its capture time
  double newSsrcAtS = -1;
  double rtpJumpAtS = -1;  // RTP time jumps 10 s ahead
};

struct Case {
  const char* name;
  Sender sender;
  double seconds;
  std::vector<SenderClockState> said;  // in order
  double driftPpm;                     // checked when not NaN, +/- 20
};

// Ns since 1970 on the sender's wall clock at true time t (ns from the start).
int64_t WallNs(const Sender& sender, int64_t t) {
  double ns = static_cast<double>(t) * (1 + sender.ppm * 1e-6) + sender.offsetMs * 1e6;
  if (sender.stepAtS >= 0 && t >= sender.stepAtS * kSecondNs) ns += sender.stepMs * 1e6;
  return kStartUnixNs + std::llround(ns);
}

uint32_t RtpAt(const Sender& sender, int64_t t) {
  int64_t ticks = t * 90 / 1'000'000;
  if (sender.rtpJumpAtS >= 0 && t >= sender.rtpJumpAtS * kSecondNs) ticks += 10 * 90000;
  return kRtpBase + static_cast<uint32_t>(ticks);
}

uint32_t SsrcAt(const Sender& sender, int64_t t) {
  return sender.newSsrcAtS >= 0 && t >= sender.newSsrcAtS * kSecondNs ? 0x2222 : 0x1111;
}

struct Mapped {
  std::vector<SenderClockNote> notes;
  int64_t framesKnown = 0;
  int64_t framesWithin1ms = 0;  // of those, within 1 ms of the truth
  int64_t lastKnownS = -1;      // true time of the last frame known
  double driftPpm = 0;
};

Mapped Simulate(const Sender& sender, double seconds) {
  SenderClock clock;
  Mapped run;
  int64_t nextReport = static_cast<int64_t>(1.2 * kSecondNs);
  const int64_t endNs = static_cast<int64_t>(seconds * kSecondNs);
  for (int64_t t = 0; t < endNs; t += kFramePeriodNs) {
    const uint32_t ssrc = SsrcAt(sender, t);
    if (sender.reports && t >= nextReport && t < sender.reportsUntilS * kSecondNs) {
      // A report sent between frames, its pair read from both clocks at once.
      const int64_t sent = t - kFramePeriodNs / 2;
      clock.Report(ssrc, UnixNsToNtpStamp(WallNs(sender, sent)), RtpAt(sender, sent),
                   sent + kPathNs, ReportVia::kRtcp, &run.notes);
      nextReport += static_cast<int64_t>(sender.reportEveryS * kSecondNs);
    }
    // Three packets a frame.
    for (int packet = 0; packet < 3; ++packet) {
      clock.Packet(ssrc, &run.notes);
      if (sender.ntp64 && packet == 0) {
        clock.Report(ssrc, UnixNsToNtpStamp(WallNs(sender, t)), RtpAt(sender, t), t + kPathNs,
                     ReportVia::kNtp64, &run.notes);
      }
    }
    const int64_t capture = clock.Capture100ns(RtpAt(sender, t), t + kPathNs, &run.notes);
    if (capture == 0) continue;
    ++run.framesKnown;
    run.lastKnownS = t / kSecondNs;
    const int64_t truth = WallNs(sender, t) / 100 + kFileTimeUnixEpoch;
    run.framesWithin1ms += std::abs(capture - truth) <= 10'000;
  }
  run.driftPpm = clock.DriftPpm();
  return run;
}

const SenderClockState kFirst = SenderClockState::kFirstReport;

const Case kCases[] = {
    {"TwoSecondsAhead", {.offsetMs = 2000}, 30, {kFirst}, 0},
    {"FiveHundredPpmFast", {.ppm = 500}, 60, {kFirst}, 500},
    {"FourHundredPpmSlow", {.ppm = -400, .reportEveryS = 2}, 60, {kFirst}, -400},
    {"Stepped", {.stepAtS = 30, .stepMs = 300}, 60, {kFirst, SenderClockState::kStep}, 0},
    {"ReportsStop", {.reportsUntilS = 20}, 60, {kFirst, SenderClockState::kReportsStopped}, NAN},
    {"NoReports", {.reports = false}, 30, {SenderClockState::kNone}, NAN},
    {"Ntp64Only", {.ppm = 300, .reports = false, .ntp64 = true}, 30, {kFirst}, 300},
    {"NewSsrc", {.newSsrcAtS = 20}, 40, {kFirst, SenderClockState::kMappingLost, kFirst}, NAN},
    {"RtpTimeJumps", {.rtpJumpAtS = 20}, 40, {kFirst, SenderClockState::kMappingLost, kFirst}, NAN},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SenderClockCases : public testing::TestWithParam<Case> {};

TEST_P(SenderClockCases, FollowsTheSendersClockAndSaysEachChangeOnce) {
  const Case& c = GetParam();
  const Mapped run = Simulate(c.sender, c.seconds);
  std::vector<std::string> said;
  for (const SenderClockNote& note : run.notes) said.push_back(SenderClockStateName(note.state));
  std::vector<std::string> expected;
  for (SenderClockState state : c.said) expected.push_back(SenderClockStateName(state));
  EXPECT_EQ(said, expected);
  if (!std::isnan(c.driftPpm)) {
    EXPECT_NEAR(run.driftPpm, c.driftPpm, 20);
  }
  if (!c.sender.reports && !c.sender.ntp64) {
    EXPECT_EQ(run.framesKnown, 0);
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_NEAR(run.notes[0].afterS, SenderClock::kNoneAfterNs / 1e9, 0.05);
    return;
  }
  // Every frame known is within 1 ms of the truth but while a new slope or
  // a step is not yet reported: at most the frames of two report intervals.
  const int64_t slack = static_cast<int64_t>(2 * c.sender.reportEveryS * 25);
  EXPECT_GT(run.framesKnown, 0);
  EXPECT_GE(run.framesWithin1ms, run.framesKnown - slack) << run.framesKnown;
  for (const SenderClockNote& note : run.notes) {
    if (note.state == SenderClockState::kStep) {
      EXPECT_NEAR(note.stepMs, c.sender.stepMs, 1);
    }
    if (note.state == SenderClockState::kReportsStopped) {
      // Four report intervals after the last report.
      EXPECT_NEAR(note.silentS, 4 * c.sender.reportEveryS, 0.1);
    }
    if (note.state == SenderClockState::kMappingLost) {
      EXPECT_STREQ(note.why, c.sender.newSsrcAtS >= 0 ? "ssrc" : "rtp_time");
    }
    if (note.state == SenderClockState::kFirstReport) {
      EXPECT_EQ(note.via, c.sender.ntp64 ? ReportVia::kNtp64 : ReportVia::kRtcp);
    }
  }
  if (c.sender.reportsUntilS < c.seconds) {
    EXPECT_LT(run.lastKnownS, c.sender.reportsUntilS + 4 * c.sender.reportEveryS + 1);
  } else {
    EXPECT_EQ(run.lastKnownS, static_cast<int64_t>(c.seconds) - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderClockCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The offset of a clock 2 s ahead, against the true capture times.
TEST(SenderClock, ACaptureTimeIsTheSendersClockAtCapture) {
  SenderClock clock;
  std::vector<SenderClockNote> notes;
  const Sender ahead{.offsetMs = 2000};
  // Before the stream's first packet, its source is not known.
  clock.Report(7, UnixNsToNtpStamp(WallNs(ahead, 0)), RtpAt(ahead, 0), kPathNs, ReportVia::kRtcp,
               &notes);
  EXPECT_TRUE(notes.empty());
  clock.Packet(7, &notes);
  clock.Report(7, UnixNsToNtpStamp(WallNs(ahead, 0)), RtpAt(ahead, 0), kPathNs, ReportVia::kRtcp,
               &notes);
  const int64_t t = 3 * kSecondNs;
  const int64_t capture = clock.Capture100ns(RtpAt(ahead, t), t + kPathNs, &notes);
  const int64_t trueCapture = (kStartUnixNs + t) / 100 + kFileTimeUnixEpoch;
  EXPECT_NEAR(static_cast<double>(capture - trueCapture), 2000 * 10'000.0, 5 * 10'000.0);
  // A report of another source than the stream's is not the stream's clock.
  clock.Report(8, UnixNsToNtpStamp(kStartUnixNs), RtpAt(ahead, t), t + kPathNs, ReportVia::kRtcp,
               &notes);
  EXPECT_EQ(clock.Capture100ns(RtpAt(ahead, t), t + kPathNs, &notes), capture);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].state, SenderClockState::kFirstReport);
}

}  // namespace
