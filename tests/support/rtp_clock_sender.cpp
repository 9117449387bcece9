/*
 * Builds RTP and RTCP packets by hand and sends them on a fixed monotonic schedule. The
 * constructor reads both start times and then launches the thread, which adds each frame's or
 * report's offset to the monotonic start for pacing and passes the same offset through WallNs for
 * the stamp. The test's queries go through WallNs too, so they share one formula with the packets,
 * and need no lock because it reads nothing that changes after construction.
 */
#include "tests/support/rtp_clock_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "gstserver/ntp_stamp.h"
#include "platform/file_time.h"

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int kClockRate = 90000;

int64_t ClockNs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return int64_t{now.tv_sec} * kSecondNs + now.tv_nsec;
}

// The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant and
// lateness does not add up from frame to frame.
void SleepUntilMono(int64_t ns) {
  timespec at{static_cast<time_t>(ns / kSecondNs), static_cast<long>(ns % kSecondNs)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

void Put64(std::vector<uint8_t>& out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value >> 32));
  Put32(out, static_cast<uint32_t>(value));
}

}  // namespace

RtpClockSender::RtpClockSender(uint16_t rtpPort, ClockSenderPlan plan)
    : plan(plan), rtpPort(rtpPort) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a UDP socket");
  startMonoNs = ClockNs(CLOCK_MONOTONIC);
  startRealNs = ClockNs(CLOCK_REALTIME);
  // Started last, since Run uses the socket and both start times without a lock.
  thread = std::thread(&RtpClockSender::Run, this);
}

// Run looks at the flag once per frame, so the join can last until a pending sleep is over. The
// socket is closed after it because the thread may still be sending.
RtpClockSender::~RtpClockSender() {
  stopping = true;
  thread.join();
  close(fd);
}

// The step is judged on true time, not on the scaled time, and its instant is included. With ppm
// 50, 10 s after the start count as 10.0005 s.
int64_t RtpClockSender::WallNs(int64_t sinceStartNs) const {
  double ns = static_cast<double>(sinceStartNs) * (1 + plan.ppm * 1e-6);
  int64_t wall = startRealNs + plan.offsetMs * 1'000'000 + std::llround(ns);
  if (plan.stepAtMs >= 0 && sinceStartNs >= plan.stepAtMs * 1'000'000) {
    wall += plan.stepMs * 1'000'000;
  }
  return wall;
}

int64_t RtpClockSender::CaptureOf(int64_t frame) const {
  const int64_t k = frame - kFirstFrame;
  return WallNs(k * kSecondNs / plan.rate) / 100 + kFileTimeUnixEpoch;
}

int64_t RtpClockSender::WallAt100ns(int64_t atMs) const {
  return WallNs(atMs * 1'000'000) / 100 + kFileTimeUnixEpoch;
}

// atNs * 9 / 100'000 turns nanoseconds into 90 kHz ticks: at rate 25, a report at 20 ms has
// 3,600,000 + 1800 = 3,601,800, midway between frames 1000 and 1001.
void RtpClockSender::SendReport(int64_t atNs) {
  // A sender report alone (reduced size, RFC 5506): header, sender info.
  const uint32_t rtpTime =
      static_cast<uint32_t>(kFirstFrame * kClockRate / plan.rate + atNs * 9 / 100'000);
  std::vector<uint8_t> packet;
  packet.push_back(0x80);
  packet.push_back(200);
  // The length counts 32-bit words less one: 28 bytes are 7 words.
  Put16(packet, 6);
  Put32(packet, kSsrc);
  Put64(packet, UnixNsToNtpStamp(WallNs(atNs)));
  Put32(packet, rtpTime);
  Put32(packet, 0);
  Put32(packet, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool muxed = plan.reports == ClockSenderPlan::Reports::kMuxed;
  to.sin_port = htons(static_cast<uint16_t>(muxed ? rtpPort : rtpPort + 1));
  sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void RtpClockSender::Run() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rtpPort);
  const int64_t periodNs = kSecondNs / plan.rate;
  int64_t nextReportNs = 20'000'000;  // between the first two frames
  for (int64_t k = 0; k < plan.frames && !stopping; ++k) {
    const int64_t atNs = k * periodNs;
    // Reports due by this frame's time go first. With the default plan frame 0 leaves at 0 ms, the
    // first report at 20 ms and frame 1 at 40 ms. No report follows the last frame.
    while (plan.reports != ClockSenderPlan::Reports::kNone && nextReportNs <= atNs &&
           (plan.reportsUntilMs < 0 || nextReportNs < plan.reportsUntilMs * 1'000'000)) {
      SleepUntilMono(startMonoNs + nextReportNs);
      SendReport(nextReportNs);
      nextReportNs += plan.reportEveryMs * 1'000'000;
    }
    SleepUntilMono(startMonoNs + atNs);
    std::vector<uint8_t> packet;
    const bool extended = plan.ntp64Id > 0;
    packet.push_back(extended ? 0x90 : 0x80);
    packet.push_back(0x80 | 26);  // marker, JPEG
    Put16(packet, static_cast<uint32_t>((1000 + k) & 0xFFFF));
    Put32(packet, static_cast<uint32_t>((kFirstFrame + k) * kClockRate / plan.rate));
    Put32(packet, kSsrc);
    if (extended) {
      // One-byte header: the element (id, length 8) and 3 bytes of padding.
      Put16(packet, 0xBEDE);
      // Length in 32-bit words: 1 + 8 + 3 bytes make 3.
      Put16(packet, 3);
      // The low four bits hold the element's length less one, so id 1 gives 0x17.
      packet.push_back(static_cast<uint8_t>(plan.ntp64Id << 4 | 7));
      Put64(packet, UnixNsToNtpStamp(WallNs(atNs)));
      packet.insert(packet.end(), 3, 0);
    }
    packet.insert(packet.end(), 8, 0);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  done = true;
}
