// The live-media server against streams whose faults are known exactly: each
// RTP sender (gst-launch-1.0) reaches the server through a relay on loopback
// that loses, reorders, duplicates and re-times chosen packets and records
// which frames it gave. All cases of the table run side by side in one
// tiklo-cli run, one device each; every case must write exactly the frames
// its relay lost as drops and number every frame up to the relay's last.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/live_test_support.h"
#include "tests/support/sntp_test_server.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/udp_relay.h"

namespace {

using Kind = RelayFault::Kind;

enum class Payload { kRaw, kBigRaw, kSmallRaw, kH264, kH265, kTsOverRtp, kTsOverUdp };

struct Case {
  const char* name;  // the device's name, without blanks
  Payload payload;
  int rate;  // the sender's frames per second
  RelayPlan plan;
  std::string rateText = "";  // rate= on the device's line; "" for the sender's
  // Lines the server writes about the device: a clean stream none, a
  // contradicted rate= one; -1: not checked (a new session may be noted).
  int notes = -1;
  // The server depayloads and parses (H.264, H.265): frames numbered by
  // their PTS.
  bool depayloaded = false;
};

constexpr const char* kRtpVideo = "application/x-rtp,media=video,clock-rate=90000,encoding-name=";

// Raw frames of 64x48 take 4 packets, of 320x240 84, of 16x16 one.
std::string Size(Payload payload) {
  return payload == Payload::kBigRaw     ? "320x240"
         : payload == Payload::kSmallRaw ? "16x16"
                                         : "64x48";
}

std::string Picture(const Case& c) {
  const std::string size = Size(c.payload);
  return "videotestsrc is-live=true ! video/x-raw,format=I420,width=" +
         size.substr(0, size.find('x')) + ",height=" + size.substr(size.find('x') + 1) +
         ",framerate=" + std::to_string(c.rate) + "/1";
}

// The sender's pipeline after the picture, up to its UDP sink.
std::string Encoding(const Case& c) {
  const std::string gop = std::to_string(c.rate);
  switch (c.payload) {
    case Payload::kRaw:
    case Payload::kBigRaw:
    case Payload::kSmallRaw:
      return "rtpvrawpay";
    case Payload::kH264:
      return "x264enc aud=false speed-preset=ultrafast bframes=2 b-adapt=false rc-lookahead=2 "
             "key-int-max=" +
             gop + " ! rtph264pay config-interval=-1";
    case Payload::kH265:
      return "x265enc speed-preset=ultrafast key-int-max=" + gop +
             " option-string=bframes=2:b-adapt=0:open-gop=0:scenecut=0:rc-lookahead=5"
             " ! rtph265pay config-interval=-1";
    case Payload::kTsOverRtp:
      return "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" + gop +
             " ! mpegtsmux ! rtpmp2tpay";
    case Payload::kTsOverUdp:
      return "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" + gop +
             " ! mpegtsmux alignment=7";
  }
  return "";
}

std::vector<std::string> SenderArgv(const Case& c, uint16_t port) {
  std::vector<std::string> argv{"gst-launch-1.0", "-q"};
  const std::string text =
      Picture(c) + " ! " + Encoding(c) + " ! udpsink host=127.0.0.1 port=" + std::to_string(port);
  size_t at = 0;
  while (at < text.size()) {
    const size_t blank = text.find(' ', at);
    const size_t end = blank == std::string::npos ? text.size() : blank;
    if (end > at) argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

std::string Caps(const Case& c) {
  switch (c.payload) {
    case Payload::kRaw:
    case Payload::kBigRaw:
    case Payload::kSmallRaw: {
      const std::string size = Size(c.payload);
      return std::string(kRtpVideo) + "RAW,sampling=YCbCr-4:2:0,depth=(string)8,width=(string)" +
             size.substr(0, size.find('x')) + ",height=(string)" + size.substr(size.find('x') + 1);
    }
    case Payload::kH264:
      return std::string(kRtpVideo) + "H264";
    case Payload::kH265:
      return std::string(kRtpVideo) + "H265";
    case Payload::kTsOverRtp:
      return std::string(kRtpVideo) + "MP2T";
    case Payload::kTsOverUdp:
      return "video/mpegts,systemstream=(boolean)true,packetsize=(int)188";
  }
  return "";
}

std::string ConfigLine(const Case& c, uint16_t port) {
  const bool rtp = c.payload != Payload::kTsOverUdp && !c.depayloaded;
  const std::string codec = c.payload == Payload::kH265 ? "h265" : "h264";
  const std::string depayloader =
      c.depayloaded ? " ! rtpjitterbuffer mode=none ! rtp" + codec + "depay ! " + codec + "parse"
                    : "";
  // A raw frame of 320x240 is a burst of 84 packets: room for a few.
  return std::string("frame \"") + c.name +
         "\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " buffer-size=4194304 caps=\"" + Caps(c) + "\"" + depayloader + "'" + (rtp ? " rtp" : "") +
         " rate=" + (c.rateText.empty() ? std::to_string(c.rate) : c.rateText) + "\n";
}

// A key frame begins with its parameter sets: H.264 SPS (7), H.265 VPS (32).
size_t PayloadAt(const uint8_t* p, size_t size) {
  size_t at = 12 + 4 * (p[0] & 0x0f);
  if ((p[0] & 0x10) != 0 && at + 4 <= size) at += 4 + 4 * ((p[at + 2] << 8) | p[at + 3]);
  return at;
}

bool H264KeyFrame(const uint8_t* p, size_t size) {
  const size_t at = PayloadAt(p, size);
  return at < size && (p[at] & 0x1f) == 7;
}

bool H265KeyFrame(const uint8_t* p, size_t size) {
  const size_t at = PayloadAt(p, size);
  return at < size && ((p[at] >> 1) & 0x3f) == 32;
}

RelayPlan Plan(int64_t frames, std::vector<RelayFault> faults, int64_t clockPpm = 0) {
  RelayPlan plan;
  plan.frames = frames;
  plan.faults = std::move(faults);
  plan.clockPpm = clockPpm;
  return plan;
}

RelayPlan KeyFramed(RelayPlan plan, Payload payload) {
  plan.boundary = payload == Payload::kH264 ? H264KeyFrame : H265KeyFrame;
  return plan;
}

RelayPlan Datagrams() {
  RelayPlan plan;
  plan.datagrams = true;
  return plan;
}

RelayFault Fault(Kind kind, int64_t frame, int64_t count = 1, int packet = 0, int64_t shiftMs = 0) {
  RelayFault fault;
  fault.kind = kind;
  fault.frame = frame;
  fault.count = count;
  fault.packet = packet;
  fault.shiftMs = shiftMs;
  return fault;
}

std::vector<Case> Table() {
  constexpr int kRate = 25;
  constexpr int kAt = 40;  // the event, 1.6 s after the relay began
  constexpr int kFrames = 100;
  constexpr int kRateChecked = 14;  // seconds
  return {
      {"Clean", Payload::kRaw, kRate, Plan(kFrames, {}), "", 0},
      {"LostWhole", Payload::kRaw, kRate,
       Plan(kFrames, {Fault(Kind::kLoseFrames, kAt, 3), Fault(Kind::kLoseFrames, kAt + 20)})},
      {"MiddlePacketLost", Payload::kBigRaw, 10,
       Plan(60, {Fault(Kind::kLosePacket, 16, 1, 40), Fault(Kind::kLosePacket, 24, 1, 1)})},
      {"MarkerLost", Payload::kRaw, kRate, Plan(kFrames, {Fault(Kind::kLosePacket, kAt, 1, -1)})},
      {"EndReordered", Payload::kRaw, kRate,
       Plan(kFrames, {Fault(Kind::kDelayPacket, kAt, 1, -1)})},
      {"FrameReordered", Payload::kSmallRaw, kRate,
       Plan(kFrames, {Fault(Kind::kDelayPacket, kAt, 1, -1)})},
      {"Duplicates", Payload::kRaw, kRate, Plan(kFrames, {Fault(Kind::kDuplicate, kAt, 5)})},
      {"Pause0.3s", Payload::kRaw, kRate,
       Plan(kFrames, {Fault(Kind::kPause, kAt, kRate * 3 / 10)})},
      {"Pause5s", Payload::kRaw, kRate,
       Plan(kAt + 5 * kRate + 35, {Fault(Kind::kPause, kAt, 5 * kRate)})},
      {"RestartSameBase", Payload::kRaw, kRate, Plan(kFrames, {Fault(Kind::kRestart, kAt, 5)})},
      {"BaseBack1s", Payload::kRaw, kRate,
       Plan(kFrames, {Fault(Kind::kMoveBase, kAt, 5, 0, -1000)})},
      {"NewSsrc", Payload::kRaw, kRate, Plan(kFrames, {Fault(Kind::kNewSsrc, kAt, 5)})},
      {"ClockSlow3PerMille", Payload::kRaw, 100, Plan(400, {}, -3000), "", 0},
      {"H264BFrames", Payload::kH264, kRate, KeyFramed(Plan(kFrames, {}), Payload::kH264), "", 0},
      {"H264BFramesLost", Payload::kH264, kRate,
       KeyFramed(Plan(kFrames, {Fault(Kind::kLoseFrames, kAt), Fault(Kind::kLoseFrames, kAt + 12)}),
                 Payload::kH264)},
      {"H265BFrames", Payload::kH265, kRate, KeyFramed(Plan(kFrames, {}), Payload::kH265), "", 0},
      {"H265BFramesLost", Payload::kH265, kRate,
       KeyFramed(Plan(kFrames, {Fault(Kind::kLoseFrames, kAt), Fault(Kind::kLoseFrames, kAt + 12)}),
                 Payload::kH265)},
      {"TsOverRtp", Payload::kTsOverRtp, kRate, Datagrams()},
      {"TsOverUdp", Payload::kTsOverUdp, kRate, Datagrams()},
      // Long enough for the rate to be checked (10 s).
      {"Rate30Said25", Payload::kRaw, 30, Plan(30 * kRateChecked, {}), "25", 1},
      {"Rate25Said29.97", Payload::kRaw, 25, Plan(25 * kRateChecked, {}), "30000/1001", 1},
  };
}

// Status rows the run printed so far (blank-line separated).
size_t RowsShown(const std::string& out) {
  size_t rows = 0;
  for (size_t at = out.find("\n\n"); at != std::string::npos; at = out.find("\n\n", at + 1)) {
    ++rows;
  }
  return rows;
}

// The last frame number the status rows showed for a device ("N: 0000001234  TIME  NAME"); -1
// when none.
int64_t LastFrameShown(const std::string& out, const std::string& name) {
  int64_t frame = -1;
  for (const std::string& line : Lines(out)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.size() < name.size() + 2 ||
        line.compare(line.size() - name.size() - 2, std::string::npos, "  " + name) != 0) {
      continue;
    }
    frame = std::stoll(line.substr(colon + 2, 10));
  }
  return frame;
}

// Whether a UDP socket is bound to 127.0.0.1:port (or to any address), as
// the kernel lists it.
bool UdpPortBound(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    if (local.size() == 13 && local.compare(8, 5, wanted) == 0 &&
        (local.compare(0, 8, "0100007F") == 0 || local.compare(0, 8, "00000000") == 0)) {
      return true;
    }
  }
  return false;
}

std::string Figures(int64_t drops, int64_t frames) {
  return std::to_string(drops) + " drops in " + std::to_string(frames) + " frames";
}

struct Source {
  Source(const Case& c, const std::string& dir)
      : serverPort(FreeUdpPort()),
        relay(serverPort, c.plan),
        sender(SenderArgv(c, relay.Port()), dir + "/" + c.name + ".log") {}
  uint16_t serverPort;
  UdpRelay relay;
  ChildProcess sender;
};

class RelayedStreamTest : public FrameSourceTest {
 protected:
  // Starts every relay once tiklo-cli shows its first row and the server's
  // sockets are bound, runs `during` while the frames flow, and ends
  // tiklo-cli two rows after the last relay stopped.
  void Run(const std::vector<Case>& cases, const std::function<void(CliProcess&)>& during) {
    std::string config;
    for (const Case& c : cases) {
      sources.push_back(std::make_unique<Source>(c, env.dir()));
      config += ConfigLine(c, sources.back()->serverPort);
    }
    env.WriteConfig(config);
    CliProcess cli(env.RunDir(), {"--period", "1"});
    // The server up, and every stream's socket bound: a frame the relay
    // gives is one the server can receive (a loaded machine may still be
    // building pipelines when the first row is out).
    const auto ready = [&](const std::string& text, const std::string&) {
      if (text.empty()) return false;
      for (size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].plan.datagrams && !UdpPortBound(sources[i]->serverPort)) return false;
      }
      return true;
    };
    ASSERT_TRUE(cli.WaitFor(ready, 20000)) << cli.Out() << cli.Err();
    for (auto& source : sources) source->relay.Start();
    during(cli);
    int64_t longest = 0;
    for (const Case& c : cases) longest = std::max(longest, c.plan.frames * 1000 / c.rate);
    // Reading the output meanwhile, so that the rows counted below are the
    // ones shown by now.
    const auto allStopped = [&](const std::string&, const std::string&) {
      for (size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].plan.datagrams && !sources[i]->relay.Truth().stopped) return false;
      }
      return true;
    };
    EXPECT_TRUE(cli.WaitFor(allStopped, static_cast<int>(longest) + 15000))
        << "a sender did not send its frames";
    for (auto& source : sources) source->relay.Stop();
    const size_t rows = RowsShown(cli.Out());
    cli.WaitFor(
        [rows](const std::string& text, const std::string&) { return RowsShown(text) >= rows + 2; },
        10000);
    cli.Signal(SIGINT);
    ASSERT_EQ(cli.Finish(15000), 0) << cli.Err();
    out = cli.Out();
    err = cli.Err();
    for (auto& source : sources) source->sender.End();
  }

  // Drops written = frames the relay lost, and every frame up to the
  // relay's last numbered. The first session's numbers are the RTP time /
  // frame period (the stream's, or where it contradicts rate= perhaps the
  // nominal one), which places the relay's first frame; that frame may go
  // uncounted, as nothing before it shows that it began there.
  void ExpectTruth(const Case& c, const RelayTruth& truth) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(truth.stopped);
    ASSERT_EQ(truth.inputGaps, 0) << "the relay itself lost packets: no truth";
    const StatTotals totals = ChainedStatRows(env.RunFile(std::string("Stat_") + c.name + ".csv"));
    if (c.depayloaded) {
      // Numbered from the session's first PTS, which may go uncounted.
      const int64_t spanned = LastFrameShown(out, c.name) - totals.first + 1;
      EXPECT_EQ(totals.drops, truth.lost) << c.name;
      EXPECT_TRUE(spanned == truth.frames || spanned == truth.frames - 1)
          << c.name << ": " << Figures(totals.drops, spanned) << ", the relay gave "
          << Figures(truth.lost, truth.frames);
      return;
    }
    std::vector<int64_t> periods{int64_t{c.rate}, 1};  // frames per second as num, den
    if (!c.rateText.empty()) {
      const size_t slash = c.rateText.find('/');
      periods.push_back(std::stoll(c.rateText.substr(0, slash)));
      periods.push_back(slash == std::string::npos ? 1 : std::stoll(c.rateText.substr(slash + 1)));
    }
    int64_t first = -1;
    for (size_t i = 0; i < periods.size(); i += 2) {
      const int64_t f = (int64_t{truth.firstRtpTime} * periods[i] * 2 + 90000 * periods[i + 1]) /
                        (2 * 90000 * periods[i + 1]);
      if (totals.first == f || totals.first == f + 1) first = f;
    }
    const int64_t last = LastFrameShown(out, c.name);
    std::string lost;
    for (int64_t f : truth.lostFrames) lost += " " + std::to_string(f);
    ASSERT_GE(first, 0) << c.name << ": numbered from " << totals.first
                        << ", not from the relay's first frame (RTP time " << truth.firstRtpTime
                        << ")";
    EXPECT_EQ(Figures(totals.drops, last - first + 1), Figures(truth.lost, truth.frames))
        << c.name << ": frames lost:" << lost << "; numbered " << totals.first << " to " << last
        << ", the relay's first frame being " << first;
  }

  // A transport stream is either numbered without false drops or refused
  // with a message; never silently nothing.
  void ExpectTransportStream(const Case& c, const RelayTruth& truth) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(truth.packets, 0) << c.name << ": the sender sent nothing";
    const std::string file = env.RunFile(std::string("Stat_") + c.name + ".csv");
    if (err.find(std::string("gstserver: \"") + c.name + "\": ") != std::string::npos &&
        StatRows(file).empty()) {
      return;
    }
    ASSERT_GE(StatRows(file).size(), 2u) << c.name << ": neither numbered nor refused";
    const StatTotals totals = ChainedStatRows(file);
    const int64_t sent = (truth.lastNs - truth.firstNs) * c.rate / 1'000'000'000 + 1;
    const int64_t spanned = LastFrameShown(out, c.name) - totals.first + 1;
    EXPECT_EQ(totals.drops, 0) << c.name;
    // A demuxer begins at the first key frame, up to a group of pictures
    // (1 s) after the relay's first datagram.
    EXPECT_LE(spanned, sent + 2) << c.name;
    EXPECT_GE(spanned, sent - c.rate - 2) << c.name;
  }

  std::vector<std::unique_ptr<Source>> sources;
};

// The relay itself, on packets made here: what the receiver gets is what
// the truth says, and the rewriting is a paused, restarted or re-based
// sender's. Sequence and RTP time wrap on the way.
TEST(UdpRelay, GivesTheReceiverWhatItRecords) {
  uint16_t receiverPort = 0;
  const int receiver = BindLoopbackUdp(&receiverPort);
  RelayPlan plan;
  plan.frames = 24;
  plan.faults = {Fault(Kind::kLoseFrames, 2),
                 Fault(Kind::kLosePacket, 4, 1, 1),
                 Fault(Kind::kDelayPacket, 6, 1, -1),
                 Fault(Kind::kDuplicate, 8),
                 Fault(Kind::kPause, 10, 2),
                 Fault(Kind::kRestart, 14, 1),
                 Fault(Kind::kMoveBase, 18, 0, 0, -1000),
                 Fault(Kind::kNewSsrc, 20, 1)};
  UdpRelay relay(receiverPort, plan);
  relay.Start();
  uint16_t senderPort = 0;
  const int sender = BindLoopbackUdp(&senderPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.Port());
  // Frame k (from -1: the relay begins after a marker) is 3 packets.
  constexpr uint16_t kSeq0 = 65530;
  constexpr uint32_t kRtp0 = 0xffff0000u;
  const auto seq = [](int k, int j) { return static_cast<uint16_t>(kSeq0 + 3 * k + j); };
  const auto rtp = [](int k) { return static_cast<uint32_t>(kRtp0 + 3600 * k); };
  for (int k = -1; k < 30; ++k) {
    for (int j = 0; j < 3; ++j) {
      uint8_t p[20] = {0x80, static_cast<uint8_t>(j == 2 ? 0xe0 : 0x60)};
      const uint16_t s = seq(k, j);
      const uint32_t t = rtp(k);
      p[2] = static_cast<uint8_t>(s >> 8);
      p[3] = static_cast<uint8_t>(s);
      for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
      p[11] = 0x34;
      p[12] = static_cast<uint8_t>(k + 1);
      p[13] = static_cast<uint8_t>(j);
      sendto(sender, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ASSERT_TRUE(relay.WaitStopped(5000));
  const RelayTruth truth = relay.Truth();
  EXPECT_EQ(truth.frames, 24);
  EXPECT_EQ(truth.lostFrames, (std::vector<int64_t>{2, 4, 10, 11, 14, 20}));
  EXPECT_EQ(truth.lost, 6);
  EXPECT_EQ(truth.inputGaps, 0);

  // What should arrive: frame, packet, sequence, RTP time, SSRC.
  struct Out {
    int k;
    int j;
    uint16_t seq;
    uint32_t rtp;
    uint32_t ssrc;
    bool operator==(const Out&) const = default;
  };
  std::vector<Out> expected;
  const auto add = [&](int k, int j) {
    Out o{k, j, seq(k, j), rtp(k), 0x34};
    if (k >= 12 && k < 14) {  // paused for frames 10 and 11
      o.seq = static_cast<uint16_t>(o.seq - 6);
      o.rtp -= 7200;
    }
    if (k >= 15) {  // restarted on the first frame's sequence and time
      o.seq = seq(k - 15, j);
      o.rtp = rtp(k - 15);
    }
    if (k >= 18) o.rtp -= 90000;  // based 1 s back
    if (k >= 21) {
      o.seq = static_cast<uint16_t>(o.seq + 20000);
      o.rtp += 0x40000000;
      o.ssrc ^= 0x5eed5eedu;
    }
    expected.push_back(o);
  };
  for (int k = 0; k < 24; ++k) {
    if (k == 2 || k == 10 || k == 11 || k == 14 || k == 20) continue;
    for (int j = 0; j < 3; ++j) {
      if (k == 4 && j == 1) continue;
      if (k == 6 && j == 2) continue;
      add(k, j);
      if (k == 7 && j == 0) add(6, 2);
      if (k == 8) add(k, j);
    }
  }
  std::vector<Out> got;
  uint8_t p[64];
  pollfd wait{receiver, POLLIN, 0};
  while (poll(&wait, 1, 0) > 0 && recv(receiver, p, sizeof p, 0) == 20) {
    got.push_back(
        Out{p[12] - 1, p[13], static_cast<uint16_t>((p[2] << 8) | p[3]),
            (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7],
            (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11]});
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].k, expected[i].k);
    EXPECT_EQ(got[i].j, expected[i].j);
    EXPECT_EQ(got[i].seq, expected[i].seq);
    EXPECT_EQ(got[i].rtp, expected[i].rtp);
    EXPECT_EQ(got[i].ssrc, expected[i].ssrc);
  }
  close(sender);
  close(receiver);
}

TEST_F(RelayedStreamTest, DropsAreTheFramesTheRelayLostAndNumberingGoesOn) {
  const std::vector<Case> cases = Table();
  ASSERT_NO_FATAL_FAILURE(Run(cases, [](CliProcess&) {}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const RelayTruth truth = sources[i]->relay.Truth();
    if (cases[i].plan.datagrams) {
      ExpectTransportStream(cases[i], truth);
    } else {
      ExpectTruth(cases[i], truth);
    }
    if (cases[i].notes < 0) continue;
    const std::string name = std::string("\"") + cases[i].name + "\"";
    const std::vector<std::string> said = Lines(err);
    EXPECT_EQ(std::count_if(
                  said.begin(), said.end(),
                  [&](const std::string& line) { return line.find(name) != std::string::npos; }),
              cases[i].notes)
        << name;
  }
  if (HasFailure()) std::cerr << "tiklo-cli said:\n" << err;
}

// Tiklo's own process stalled: every source sees the same gap in arrival,
// and nothing was lost on the wire.
TEST_F(RelayedStreamTest, TikloStalledForHalfASecondWritesNoDrops) {
  const std::vector<Case> cases = {
      {"Feed25", Payload::kRaw, 25, Plan(100, {})},
      {"Feed30", Payload::kRaw, 30, Plan(120, {})},
  };
  ASSERT_NO_FATAL_FAILURE(Run(cases, [this](CliProcess& cli) {
    ASSERT_TRUE(sources[0]->relay.WaitFrames(40, 10000));
    cli.Signal(SIGSTOP);
    usleep(500'000);  // the stall itself
    cli.Signal(SIGCONT);
  }));
  for (size_t i = 0; i < cases.size(); ++i) ExpectTruth(cases[i], sources[i]->relay.Truth());
}

// B-frames with one P-frame lost: the encoders' groups are I P B B ... of 25
// frames from each key frame, where the relay begins, so that frames 38 and
// 51 in decode order are P-frames. Ten runs of H.265 and four of H.264 side
// by side, plain and depayloaded, each loading the machine for the others:
// every one writes exactly the frames its relay lost.
TEST_F(RelayedStreamTest, ALostPFrameAmongBFramesIsOneDropInEveryRun) {
  const RelayPlan h264 = KeyFramed(
      Plan(100, {Fault(Kind::kLoseFrames, 38), Fault(Kind::kLoseFrames, 51)}), Payload::kH264);
  const RelayPlan h265 = KeyFramed(
      Plan(100, {Fault(Kind::kLoseFrames, 38), Fault(Kind::kLoseFrames, 51)}), Payload::kH265);
  std::vector<Case> cases;
  for (const char* name : {"H265LostP1", "H265LostP2", "H265LostP3", "H265LostP4", "H265LostP5",
                           "H265LostP6", "H265LostP7", "H265LostP8"}) {
    cases.push_back({name, Payload::kH265, 25, h265});
  }
  for (const char* name : {"H265DepayLostP1", "H265DepayLostP2"}) {
    cases.push_back({name, Payload::kH265, 25, h265, "", -1, true});
  }
  for (const char* name : {"H264LostP1", "H264LostP2", "H264DepayLostP1"}) {
    cases.push_back({name, Payload::kH264, 25, h264, "", -1, name[4] == 'D'});
  }
  ASSERT_NO_FATAL_FAILURE(Run(cases, [](CliProcess&) {}));
  // The report names where they were lost: on the wire, where the server
  // reads the sequence numbers; behind a depayloader, where it does not,
  // not known.
  const std::string reportFile = env.dir() + "/report.json";
  const std::string command = std::string("'") + TIKLO_REPORT_PATH + "' --json '" + env.RunDir() +
                              "' >'" + reportFile + "' 2>/dev/null";
  ASSERT_EQ(RunShell(command), 0);
  const nlohmann::json report = nlohmann::json::parse(ReadFile(reportFile), nullptr, false);
  ASSERT_TRUE(report.is_object());
  for (size_t i = 0; i < cases.size(); ++i) {
    const RelayTruth truth = sources[i]->relay.Truth();
    EXPECT_EQ(truth.lostFrames, (std::vector<int64_t>{38, 51})) << cases[i].name;
    ExpectTruth(cases[i], truth);
    for (const nlohmann::json& device : report["devices"]) {
      if (device["name"] != cases[i].name) continue;
      const bool seen = !cases[i].depayloaded;
      EXPECT_EQ(device["lost"], nlohmann::json({{"network", seen ? truth.lost : 0},
                                                {"host", 0},
                                                {"sender", 0},
                                                {"unknown", seen ? 0 : truth.lost}}))
          << cases[i].name;
    }
  }
  if (HasFailure()) std::cerr << "tiklo-cli said:\n" << err;
}

// Tiklo stalled for 3 s with B-frames waiting in its sockets (those
// received over 1 s before are stamped when read): what it reads late is
// numbered as if read in time. The senders go on for 4 s after the stall.
TEST_F(RelayedStreamTest, TikloStalledAmidBFramesWritesNoDrops) {
  const RelayPlan h264 = KeyFramed(Plan(200, {}), Payload::kH264);
  const RelayPlan h265 = KeyFramed(Plan(200, {}), Payload::kH265);
  const std::vector<Case> cases = {
      {"H264", Payload::kH264, 25, h264},
      {"H265", Payload::kH265, 25, h265},
      {"H264Depay", Payload::kH264, 25, h264, "", -1, true},
      {"H265Depay", Payload::kH265, 25, h265, "", -1, true},
  };
  ASSERT_NO_FATAL_FAILURE(Run(cases, [this](CliProcess& cli) {
    ASSERT_TRUE(sources[0]->relay.WaitFrames(40, 10000));
    cli.Signal(SIGSTOP);
    usleep(3'000'000);  // the stall itself
    cli.Signal(SIGCONT);
  }));
  for (size_t i = 0; i < cases.size(); ++i) ExpectTruth(cases[i], sources[i]->relay.Truth());
  if (HasFailure()) std::cerr << "tiklo-cli said:\n" << err;
}

}  // namespace
