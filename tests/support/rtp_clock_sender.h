// An RTP sender on loopback whose wall clock the test sets, so that the
// capture time of every frame it sends is known exactly: RTCP sender
// reports on the RTCP port or on the RTP port itself, or none, and the
// ntp-64 header extension on every frame.
//
// Frames: one packet each (payload type 26, 8 bytes of zeros: a JPEG
// fragment at offset 0), marker set, at `rate` frames per second of its
// RTP clock (90 kHz, true to the monotonic clock); frame k has RTP time
// (1000 + k) * 90000 / rate, which the live-media server numbers 1000 + k.
// Its wall clock at true time t after the start: the system time at the
// start + offset + t (1 + ppm 1e-6), + step from stepAtMs on. A report's
// pair and a frame's capture time are read from it at the instant they
// stand for, not when the thread got to send them, so that a loaded
// machine changes nothing of the truth.
//
// One thread of its own sends, from the construction for `frames` frames;
// joined on destruction. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

struct ClockSenderPlan {
  enum class Reports { kNone, kRtcpPort, kMuxed };
  Reports reports = Reports::kRtcpPort;
  int64_t reportEveryMs = 500;  // the first 20 ms after the first frame
  int64_t reportsUntilMs = -1;  // none from then on; -1: to the end
  int64_t offsetMs = 0;
  double ppm = 0;
  int64_t stepAtMs = -1;
  int64_t stepMs = 0;
  int ntp64Id = 0;  // 1 to 14: every frame carries its capture time under this id
  int rate = 25;
  int64_t frames = 250;
};

class RtpClockSender {
 public:
  static constexpr int64_t kFirstFrame = 1000;
  static constexpr uint32_t kSsrc = 0x5EED0001;

  // Sends to 127.0.0.1:rtpPort (reports: rtpPort + 1, or rtpPort when
  // muxed); throws when its socket cannot be made.
  RtpClockSender(uint16_t rtpPort, ClockSenderPlan plan);
  ~RtpClockSender();
  RtpClockSender(const RtpClockSender&) = delete;
  RtpClockSender& operator=(const RtpClockSender&) = delete;

  // The sender's wall clock at the capture of frame number `frame`
  // (FILETIME, 100 ns since 1601), truncated to 100 ns.
  int64_t CaptureOf(int64_t frame) const;
  // The same at true time atMs after the start.
  int64_t WallAt100ns(int64_t atMs) const;
  // Whether every frame was sent.
  bool Done() const { return done; }

 private:
  int64_t WallNs(int64_t sinceStartNs) const;
  void Run();
  void SendReport(int64_t atNs);

  const ClockSenderPlan plan;
  const uint16_t rtpPort;
  int fd = -1;
  int64_t startMonoNs = 0;
  int64_t startRealNs = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};
  std::thread thread;
};
