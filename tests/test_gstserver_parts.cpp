// The live-media server's parts that need no GStreamer: its configuration,
// its frame numbering and its stamp ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gstserver/frame_numbering.h"
#include "gstserver/gst_config.h"
#include "gstserver/stamp_ring.h"

namespace {

TEST(GstConfig, BadLinesAreReportedWithTheirReason) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"clock \"X\"", "expected time or frame, found 'clock'"},
      {"frame", "expected a device name in double quotes"},
      {"frame Cam source=x", "expected a device name in double quotes"},
      {"frame \"Cam source=x", "missing closing \""},
      {"frame \"A\" source='videotestsrc", "missing closing '"},
      {"frame \"\" source=x", "device name must have 1 to 127 characters"},
      {"frame \"\xff\" source=x", "device name is not UTF-8"},
      {"frame \"A\"", "a frame device needs source=\"DESCRIPTION\""},
      {"frame \"A\" source=\" \"", "bad value for source: ' '"},
      {"frame \"A\" source=x live", "expected key=value, found 'live'"},
      {"frame \"A\" source=x server=h", "unknown key 'server' for a frame device"},
      {"time \"A\" source=x", "unknown key 'source' for a time device"},
      {"time \"A\" rtp server=h", "expected key=value, found 'rtp'"},
      {"time \"A\"", "a time device needs server=HOST[:PORT]"},
      {"time \"A\" server=", "bad value for server: ''"},
      {"time \"A\" server=:123", "bad value for server: ':123'"},
      {"time \"A\" server=h:", "bad value for server: 'h:'"},
      {"time \"A\" server=h:0", "bad value for server: 'h:0'"},
      {"time \"A\" server=h:65536", "bad value for server: 'h:65536'"},
      {"time \"A\" server=h:12x", "bad value for server: 'h:12x'"},
      {"time \"A\" server=::1", "bad value for server: '::1'"},
      {"time \"A\" server=[::1", "bad value for server: '[::1'"},
      {"time \"A\" server=[::1]123", "bad value for server: '[::1]123'"},
      {"frame \"A\" source=x rate=0", "bad value for rate: '0'"},
      {"frame \"A\" source=x rate=1001", "bad value for rate: '1001'"},
      {"frame \"A\" source=x rate=25fps", "bad value for rate: '25fps'"},
      {"frame \"A\" source=x rate=30000/0", "bad value for rate: '30000/0'"},
      {"frame \"A\" source=x rate=-25", "bad value for rate: '-25'"},
      {"frame \"A\" source=x rate=1.2.3", "bad value for rate: '1.2.3'"},
      {"frame \"A\" source=x type=", "bad value for type: ''"},
      {"frame \"A\" source=udpsrc rtp", "an RTP stream carries no frame rate: give rate="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ConfigError> errors;
    std::vector<LiveDevice> devices =
        ParseGstConfig(std::string("frame \"ok\" source=videotestsrc\n") + c.line + "\n", &errors);
    EXPECT_EQ(devices.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[0].what, c.error);
  }
}

TEST(GstConfig, EntriesSetTheirFields) {
  std::vector<ConfigError> errors;
  // The text mixes CRLF and LF, a comment, an empty line and extra spaces; none of these may yield
  // an error or a device.
  std::vector<LiveDevice> devices = ParseGstConfig(
      "# studio\r\n"
      "\r\n"
      "time  \"NTP \xc3\xa9\" server=localhost\r\n"
      "  frame \"Cam 1\"  source=\"v4l2src device=/dev/video0\"\n"
      "frame \"Feed\" source='udpsrc port=5004 caps=\"application/x-rtp\"' rtp rate=25 type=QVX\n"
      "frame \"Door\" source=\"rtspsrc location=\\\"rtsp://h/a b\\\" latency=50\" "
      "rate=30000/1001\n"
      "frame \"Tape\" source=videotestsrc rate=29.97\n"
      "time \"Lab\" server=127.0.0.2:1123 type=QVNTP2\n"
      "time \"Six\" server=[::1]:1123\n"
      "time \"Six default\" server=[::1]\n",
      &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(devices.size(), 8u);
  EXPECT_EQ(devices[0].deviceClass, kTimeSourceClass);
  // The same name in two encodings: the bytes C3 A9 of the UTF-8 text become the single UTF-16
  // unit 00E9.
  EXPECT_EQ(devices[0].name, u"NTP \u00e9");
  EXPECT_EQ(devices[0].utf8Name, "NTP \xc3\xa9");
  // Neither type= nor a port was given, so the defaults of a time device show: QVNTP and 123.
  EXPECT_EQ(devices[0].type, u"QVNTP");
  EXPECT_EQ(devices[0].host, "localhost");
  EXPECT_EQ(devices[0].port, 123);

  EXPECT_EQ(devices[1].deviceClass, kFrameSourceClass);
  EXPECT_EQ(devices[1].type, u"QVCAP");
  EXPECT_EQ(devices[1].source, "v4l2src device=/dev/video0");
  EXPECT_FALSE(devices[1].rate.Known());
  EXPECT_FALSE(devices[1].rtp);

  // Single quotes let the double quotes of the caps through; inside double quotes, as for
  // devices[3], a quote needs a backslash.
  EXPECT_EQ(devices[2].source, "udpsrc port=5004 caps=\"application/x-rtp\"");
  EXPECT_TRUE(devices[2].rtp);
  EXPECT_EQ(devices[2].rate.num, 25);
  EXPECT_EQ(devices[2].rate.den, 1);
  EXPECT_EQ(devices[2].type, u"QVX");

  EXPECT_EQ(devices[3].source, "rtspsrc location=\"rtsp://h/a b\" latency=50");
  EXPECT_EQ(devices[3].rate.num, 30000);
  EXPECT_EQ(devices[3].rate.den, 1001);
  // A decimal rate becomes the fraction it spells: 29.97 is 2997/100, not 30000/1001.
  EXPECT_EQ(devices[4].rate.num, 2997);
  EXPECT_EQ(devices[4].rate.den, 100);

  EXPECT_EQ(devices[5].host, "127.0.0.2");
  EXPECT_EQ(devices[5].port, 1123);
  EXPECT_EQ(devices[5].type, u"QVNTP2");
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // not part of the host.
  EXPECT_EQ(devices[6].host, "::1");
  EXPECT_EQ(devices[6].port, 1123);
  EXPECT_EQ(devices[7].host, "::1");
  EXPECT_EQ(devices[7].port, 123);
}

constexpr int64_t kMs = 1'000'000;

BufferFacts Rtp(int64_t arrivalMs, uint32_t rtpTime, bool marker = true) {
  BufferFacts facts;
  facts.arrivalNs = arrivalMs * kMs;
  facts.rtp = true;
  facts.marker = marker;
  facts.rtpTime = rtpTime;
  return facts;
}

// The PTS is the same for all buffers, so a numbering that went by it could not give the rising
// numbers the steps expect.
BufferFacts Offset(int64_t arrivalMs, uint64_t offset) {
  BufferFacts facts;
  facts.arrivalNs = arrivalMs * kMs;
  facts.hasOffset = true;
  facts.offset = offset;
  facts.hasPts = true;
  facts.ptsNs = 123456789;  // the offset wins
  return facts;
}

BufferFacts Pts(int64_t arrivalMs, int64_t ptsMs) {
  BufferFacts facts;
  facts.arrivalNs = arrivalMs * kMs;
  facts.hasPts = true;
  facts.ptsNs = ptsMs * kMs;
  return facts;
}

// One buffer fed to the numbering and the number it must get (-1: none).
struct Step {
  BufferFacts facts;
  int64_t frame;
  // Set where BeginSession must run again before this buffer, as after a restart of the pipeline.
  bool newSession = false;
};

// One numbering object lives through all steps, so a step's expected number depends on those
// before it, and a second BeginSession meets what the first session left.
void Feed(FrameRate rate, const std::vector<Step>& steps) {
  FrameNumbering numbering;
  numbering.BeginSession(rate);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].newSession) numbering.BeginSession(rate);
    int64_t frame = -1;
    if (!numbering.Number(steps[i].facts, &frame)) frame = -1;
    EXPECT_EQ(frame, steps[i].frame);
  }
}

// The last step is one tick off the grid: 50401 / 3600 is 14.0003 and must round to 14.
TEST(FrameNumbering, RtpMarkerPacketsAreNumberedFromTheirTimestamp) {
  // 25 fps: 3600 ticks of 90 kHz a frame. Packets without the marker end no
  // frame; a lost marker is a gap; a late copy is not newer.
  Feed({25, 1}, {
                    {Rtp(0, 3600 * 10, false), -1},
                    {Rtp(0, 3600 * 10), 10},
                    {Rtp(40, 3600 * 11, false), -1},
                    {Rtp(40, 3600 * 11), 11},
                    {Rtp(80, 3600 * 12, false), -1},
                    {Rtp(120, 3600 * 13), 13},
                    {Rtp(121, 3600 * 12), -1},
                    {Rtp(160, 3600 * 14 + 1), 14},
                });
}

// In the first run last is 4294966295, and 4294966295 / 3600 = 1193046.19. Adding 3600 wraps the
// 32 bits to 2599, which on its own would be about frame 1; the numbering must take it as a step
// of one frame forward.
TEST(FrameNumbering, RtpTimestampsAreFollowedAcrossTheirWrap) {
  const uint32_t last = 0xFFFFFFFFu - 1000;  // frame 1193046 at 3600 ticks
  Feed({25, 1}, {
                    {Rtp(0, last), 1193046},
                    {Rtp(40, last + 3600), 1193047},
                    {Rtp(80, last + 7200), 1193048},
                });
  // 30000/1001 fps: 3003 ticks a frame.
  Feed({30000, 1001}, {{Rtp(0, 3003 * 7), 7}, {Rtp(33, 3003 * 8), 8}, {Rtp(100, 3003 * 10), 10}});
}

TEST(FrameNumbering, LateRtpFramesOfAStalledSenderAreDropped) {
  // 25 fps; the sender stops after frame 3 for 500 ms and then sends the
  // frames it owes at once: those more than 250 ms late are dropped.
  std::vector<Step> steps;
  for (int f = 0; f <= 3; ++f) steps.push_back({Rtp(f * 40, 3600 * f), f});
  for (int f = 4; f <= 16; ++f) {
    // Frame f was due at f * 40 ms and arrives at 640. Frame 9 is 280 ms late and dropped, frame
    // 10 is 240 ms late and gets its number, so 4 to 9 are lost and 10 to 16 are kept.
    const int64_t lateMs = 640 - f * 40;
    steps.push_back({Rtp(640, 3600 * f), lateMs > 250 ? -1 : f});
  }
  steps.push_back({Rtp(680, 3600 * 17), 17});
  Feed({25, 1}, steps);
}

TEST(FrameNumbering, SlowClockDriftIsNotLateness) {
  // The sender's clock runs 500 ppm slow: after 600 s its frames come 300 ms
  // later than the first one said, never late by the drift allowance.
  std::vector<Step> steps;
  for (int f = 0; f <= 600 * 25; f += 250) {
    // Each step adds 10 s and 5 ms of drift. Measured against the first frame alone, the delay
    // would pass 250 ms at frame 12750 (255 ms) and frames would be dropped from there on.
    steps.push_back({Rtp(f * 40 + f * 40 / 2000, 3600 * f), f});
  }
  Feed({25, 1}, steps);
}

TEST(FrameNumbering, OffsetsAndPtsGiveNumbers) {
  Feed({30000, 1001}, {{Offset(0, 0), 0}, {Offset(33, 1), 1}, {Offset(100, 3), 3}});
  // PTS counted from the session's first one, rounded.
  Feed({25, 1}, {{Pts(0, 5000), 0}, {Pts(40, 5041), 1}, {Pts(120, 5119), 3}, {Pts(130, 5119), -1}});
  BufferFacts nothing;
  Feed({25, 1}, {{nothing, -1}});
}

// The gap is taken from arrival times: 1080 - 80 = 1000 ms is 25 frames of 40 ms, and later
// offsets count on from 27. The RTP case begins no new session, so the jump itself must be
// noticed: 2040 - 40 = 2000 ms is 50 frames, and 100001 + 50 = 100051.
TEST(FrameNumbering, ANewSessionContinuesAfterTheOutage) {
  // Frames 0..2, then the pipeline restarts and the stream counts from 0
  // again 1 s later: numbering goes on at 2 + 25.
  Feed({25, 1}, {
                    {Offset(0, 0), 0},
                    {Offset(40, 1), 1},
                    {Offset(80, 2), 2},
                    {Offset(1080, 0), 27, true},
                    {Offset(1120, 1), 28},
                    {Offset(1200, 3), 30},
                });
  // An RTP sender that restarted with a new timestamp base (far back).
  Feed({25, 1}, {
                    {Rtp(0, 3600 * 100000), 100000},
                    {Rtp(40, 3600 * 100001), 100001},
                    {Rtp(2040, 3600 * 5), 100051},
                    {Rtp(2080, 3600 * 6), 100052},
                });
}

TEST(StampRing, GivesTheNewestOldestFirst) {
  StampRing ring;
  FrameStamp out[300];
  EXPECT_EQ(ring.Newest(out, 16), 0);
  for (int64_t f = 1; f <= 5000; ++f) ring.Push({f, 10 * f, 100 * f, 7});
  for (int capacity : {1, 16, 256}) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(ring.Newest(out, capacity), capacity);
    for (int i = 0; i < capacity; ++i) {
      // For a capacity of 16 this runs from 4985 to 5000: the newest stamps, with the oldest of
      // them first.
      const int64_t f = 5000 - capacity + 1 + i;
      EXPECT_EQ(out[i].frame, f);
      EXPECT_EQ(out[i].time, 10 * f);
      EXPECT_EQ(out[i].perf, 100 * f);
      // 7 was pushed, yet the reserved field is read back as 0.
      EXPECT_EQ(out[i].reserved, 0);
    }
  }
  EXPECT_EQ(ring.Newest(out, 0), 0);
  EXPECT_EQ(ring.Newest(out, -3), 0);
}

// time and perf are fixed multiples of the frame, so a stamp put together from two writes would
// break the equations, and a skipped or repeated one the step of 1.
TEST(StampRing, AReaderBesideAWriterSeesWholeStampsInOrder) {
  StampRing ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t f = 1; f <= 300000; ++f) ring.Push({f, 2 * f, 3 * f, 0});
    done = true;
  });
  FrameStamp out[64];
  int64_t reads = 0;
  // The second condition gives at least one read even if the writer is done first.
  while (!done || reads == 0) {
    const int n = ring.Newest(out, 64);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(out[i].time, 2 * out[i].frame);
      ASSERT_EQ(out[i].perf, 3 * out[i].frame);
      if (i > 0) {
        ASSERT_EQ(out[i].frame, out[i - 1].frame + 1);
      }
    }
    ++reads;
  }
  // After the join no push is under way, so the newest stamp must be the last one pushed.
  writer.join();
  ASSERT_EQ(ring.Newest(out, 64), 64);
  EXPECT_EQ(out[63].frame, 300000);
}

}  // namespace
