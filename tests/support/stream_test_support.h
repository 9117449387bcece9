// What the live-media server's stream tests share: test pictures as
// raw-video RTP, a second receiver that counts the sender's marker frames,
// the Stat rows' totals, and a fixture running tiklo-cli against the plugin.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/live_test_support.h"
#include "tests/support/sntp_test_server.h"

inline constexpr const char* kRawCaps = "video/x-raw,format=I420,width=64,height=48";
inline constexpr const char* kRtpCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,"
    "depth=(string)8,width=(string)64,height=(string)48";

// Frame numbers of the whole frames of an RTP stream of equal-sized frames
// (raw video), counted as the server counts them: extended RTP time /
// (90000 / rate), rounded; a frame is whole when its marker came and as many
// packets with its RTP time as the largest frame had.
class WholeFrames {
 public:
  explicit WholeFrames(int rate) : rate(rate) {}

  void Add(bool marker, uint32_t rtpTime) {
    std::lock_guard lock(mutex);
    extended = started ? extended + static_cast<int32_t>(rtpTime - last) : rtpTime;
    started = true;
    last = rtpTime;
    if (frames.empty() || frames.back().ticks != extended || frames.back().ended) {
      frames.push_back(Frame{extended, 0, false});
    }
    ++frames.back().packets;
    frames.back().ended = marker;
  }
  std::vector<int64_t> Frames() {
    std::lock_guard lock(mutex);
    int packets = 0;
    for (const Frame& frame : frames) packets = std::max(packets, frame.packets);
    std::vector<int64_t> whole;
    for (const Frame& frame : frames) {
      if (frame.ended && frame.packets == packets) {
        whole.push_back((frame.ticks * rate * 2 + 90000) / (2 * 90000));
      }
    }
    return whole;
  }

 private:
  struct Frame {
    int64_t ticks;
    int packets;
    bool ended;
  };
  const int64_t rate;
  std::mutex mutex;
  bool started = false;
  uint32_t last = 0;
  int64_t extended = 0;
  std::vector<Frame> frames;
};

// A UDP socket on 127.0.0.1 that reads an RTP stream beside the server.
class RtpTap {
 public:
  explicit RtpTap(int rate) : frames(rate) {
    fd = BindLoopbackUdp(&port);
    thread = std::thread([this] {
      while (!stopping) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 20) <= 0) continue;
        uint8_t packet[2048];
        if (recv(fd, packet, sizeof packet, 0) < 12) continue;
        const uint32_t rtpTime = (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) |
                                 (uint32_t{packet[6]} << 8) | packet[7];
        frames.Add((packet[1] & 0x80) != 0, rtpTime);
      }
    });
  }
  ~RtpTap() {
    stopping = true;
    thread.join();
    close(fd);
  }
  RtpTap(const RtpTap&) = delete;
  RtpTap& operator=(const RtpTap&) = delete;

  uint16_t Port() const { return port; }
  std::vector<int64_t> Frames() { return frames.Frames(); }

 private:
  WholeFrames frames;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// gst-launch-1.0 sending a live test picture as raw-video RTP to two UDP
// ports on 127.0.0.1.
inline std::vector<std::string> SenderArgs(int rate, uint16_t port, uint16_t tapPort) {
  return {"gst-launch-1.0",
          "-q",
          "videotestsrc",
          "is-live=true",
          "!",
          std::string(kRawCaps) + ",framerate=" + std::to_string(rate) + "/1",
          "!",
          "rtpvrawpay",
          "!",
          "multiudpsink",
          "clients=127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tapPort)};
}

inline std::string UdpSourceLine(const std::string& name, uint16_t port, int rate) {
  return "frame \"" + name + "\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " caps=\"" + kRtpCaps + "\"' rtp rate=" + std::to_string(rate) + "\n";
}

struct StatTotals {
  int64_t first = 0;  // frame0 of the first row
  int64_t last = 0;   // the last frame the last row accounts for
  int64_t counted = 0;
  int64_t drops = 0;
};

// The rows of a Stat file, checked to chain: each row begins at the last
// frame the one before accounted.
inline StatTotals ChainedStatRows(const std::string& text) {
  const std::vector<StepRow> rows = StatRows(text);
  StatTotals totals;
  EXPECT_GE(rows.size(), 2u) << text;
  if (rows.empty()) return totals;
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].frame0, rows[i - 1].frame0 + rows[i - 1].cnt + rows[i - 1].drops);
  }
  for (const StepRow& row : rows) {
    totals.counted += row.cnt;
    totals.drops += row.drops;
  }
  totals.first = rows.front().frame0;
  totals.last = rows.back().frame0 + rows.back().cnt + rows.back().drops;
  return totals;
}

class FrameSourceTest : public testing::Test {
 protected:
  // tiklo-cli for `seconds` with a 1 s period; its exit code.
  int RunCli(int seconds) {
    CliProcess cli(env.RunDir(), {"--period", "1", "--duration", std::to_string(seconds)});
    const int code = cli.Finish((seconds + 15) * 1000);
    out = cli.Out();
    err = cli.Err();
    return code;
  }

  // Standard error without the notices of a server call that took over 1 s
  // ("Device server: ... has not returned after N ms"): true of a loaded
  // machine, where the live-media server's creation alone can take that
  // long, and no fault of the stream.
  std::string ErrWithoutSlowCalls() const {
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      end = end == std::string::npos ? err.size() : end + 1;
      const std::string_view line(err.data() + start, end - start);
      const bool slowCall = line.starts_with("Device server: ") &&
                            line.find(" has not returned after ") != std::string_view::npos;
      if (!slowCall) kept.append(line);
      start = end;
    }
    return kept;
  }

  LiveServerEnvironment env;
  std::string out;
  std::string err;
};
