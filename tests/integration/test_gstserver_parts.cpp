// The live-media server's parts that need no GStreamer: its configuration,
// its frame numbering and its stamp ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gstserver/frame_numbering.h"
#include "gstserver/gst_config.h"
#include "gstserver/rtp_payload.h"
#include "gstserver/stamp_ring.h"

namespace {

// Each bad line must be refused for exactly one reason without harming its neighbours.
TEST(GstConfig, BadLinesAreReportedWithTheirReason) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Several cases sit just outside a limit: ports 0 and 65536, a rate of 0 and one of 1001. An
  // IPv6 address without brackets is refused too, since its colons cannot be told from the one
  // before a port.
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
    // The good line in front shows that an error costs only its own line: one device survives, and
    // the error must carry line number 2.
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
  // The text mixes CRLF and LF endings, a comment, an empty line, indentation and both kinds of
  // quotes. Only the eight device lines may give entries, in their order.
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
  EXPECT_EQ(devices[0].name, u"NTP \u00e9");
  EXPECT_EQ(devices[0].utf8Name, "NTP \xc3\xa9");
  // No type= was given, so the default for a time device applies; devices[1] shows the one for a
  // frame device.
  EXPECT_EQ(devices[0].type, u"QVNTP");
  EXPECT_EQ(devices[0].host, "localhost");
  // A server without a port gets 123, the standard NTP port.
  EXPECT_EQ(devices[0].port, 123);

  EXPECT_EQ(devices[1].deviceClass, kFrameSourceClass);
  EXPECT_EQ(devices[1].type, u"QVCAP");
  EXPECT_EQ(devices[1].source, "v4l2src device=/dev/video0");
  // Without rate= the rate stays unknown at this stage rather than getting a default, so that the
  // stream can supply it.
  EXPECT_FALSE(devices[1].rate.Known());
  EXPECT_FALSE(devices[1].rtp);

  // Single quotes outside let the description keep its double quotes unescaped.
  EXPECT_EQ(devices[2].source, "udpsrc port=5004 caps=\"application/x-rtp\"");
  EXPECT_TRUE(devices[2].rtp);
  EXPECT_EQ(devices[2].rate.num, 25);
  EXPECT_EQ(devices[2].rate.den, 1);
  EXPECT_EQ(devices[2].type, u"QVX");

  // Inside double quotes, a backslash before a quote yields the plain quote, and the blank in the
  // location survives.
  EXPECT_EQ(devices[3].source, "rtspsrc location=\"rtsp://h/a b\" latency=50");
  EXPECT_EQ(devices[3].rate.num, 30000);
  EXPECT_EQ(devices[3].rate.den, 1001);
  // A decimal rate becomes the exact fraction of its digits, 29.97 = 2997/100, and is not turned
  // into 30000/1001.
  EXPECT_EQ(devices[4].rate.num, 2997);
  EXPECT_EQ(devices[4].rate.den, 100);

  EXPECT_EQ(devices[5].host, "127.0.0.2");
  EXPECT_EQ(devices[5].port, 1123);
  EXPECT_EQ(devices[5].type, u"QVNTP2");
  // The brackets only set the address apart from the port and are not part of the host.
  EXPECT_EQ(devices[6].host, "::1");
  EXPECT_EQ(devices[6].port, 1123);
  EXPECT_EQ(devices[7].host, "::1");
  EXPECT_EQ(devices[7].port, 123);
}

// Nanoseconds in a millisecond: the tests reckon in ms, BufferFacts in ns.
constexpr int64_t kMs = 1'000'000;

// An RTP sender of test pictures: every frame is `packets` packets sent
// 0.1 ms apart, its RTP time the frame's place times 90000 / fps.
struct Sender {
  int fps = 25;
  int packets = 4;
  uint32_t ssrc = 7;
  // The RTP time of frame 0. Tests shift it to make the stream's clock jump: at 25 fps a frame is
  // 3600 ticks, so a base of -7 * 3600 gives frame 57 the RTP time that frame 50 would have had.
  uint32_t base = 0;
  // With 4 packets a frame, frames 0 to 8 use up 65500 to 65535 and frame 9 starts at 0. After
  // frames 0 to 49 the next number is 65500 + 200, cut to 16 bits.
  uint16_t sequence = 65500;  // wraps early
  bool startsKnown = true;    // the payload shows the first packet of a frame

  // Frame f's packets, the first arriving at atMs.
  void Send(int64_t f, double atMs, std::vector<BufferFacts>* wire) {
    for (int p = 0; p < packets; ++p) {
      BufferFacts facts;
      facts.arrivalNs = std::llround((atMs + 0.1 * p) * kMs);
      facts.rtp = true;
      facts.marker = p == packets - 1;
      // The cast wraps the sum to 32 bits, as RTP time does, so a negative base works too. The
      // frame rate has to divide 90000, or the integer division would make the ticks per frame
      // inexact.
      facts.rtpTime = static_cast<uint32_t>(base + f * (90000 / fps));
      facts.sequence = sequence++;
      facts.ssrc = ssrc;
      facts.startsFrame = startsKnown && p == 0;
      wire->push_back(facts);
    }
  }
  // Frames first..last, frame f arriving at t0Ms + (f - first) periods x scale.
  void SendRun(int64_t first, int64_t last, double t0Ms, std::vector<BufferFacts>* wire,
               double scale = 1.0) {
    for (int64_t f = first; f <= last; ++f) {
      // The scale stretches arrival times only and leaves RTP times alone: 1.005 puts frames 40.2
      // ms apart while their RTP time still says 40 ms.
      Send(f, t0Ms + static_cast<double>(f - first) * 1000.0 / fps * scale, wire);
    }
  }
};

struct Numbered {
  std::vector<int64_t> frames;
  std::vector<std::string> notes;
  FrameLoss lost;  // by cause
};

// The frames and their losses from what the numbering released; checks
// that numbers rise, arrival times never go back and the losses account
// for every number skipped, each after the frame it follows.
Numbered Collect(const NumberingOutput& out) {
  Numbered result;
  result.notes = out.notes;
  int64_t skipped = 0;
  for (size_t i = 0; i < out.frames.size(); ++i) {
    result.frames.push_back(out.frames[i].frame);
    if (i > 0) {
      // These checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that
      // returns a value.
      EXPECT_GT(out.frames[i].frame, out.frames[i - 1].frame);
      EXPECT_GE(out.frames[i].arrivalNs, out.frames[i - 1].arrivalNs);
      // Frame 6 straight after frame 3 adds two skipped numbers, 4 and 5.
      skipped += out.frames[i].frame - out.frames[i - 1].frame - 1;
    }
  }
  int64_t accounted = 0;
  for (const NumberedLoss& loss : out.losses) {
    EXPECT_GT(loss.frames, 0);
    // The binary search relies on the numbers rising, which the loop above has checked. A loss
    // must hang on a frame that was really released.
    EXPECT_TRUE(std::binary_search(result.frames.begin(), result.frames.end(), loss.afterFrame))
        << loss.afterFrame;
    result.lost[loss.cause] += loss.frames;
    accounted += loss.frames;
  }
  // Each skipped number needs exactly one cause: a loss left out or counted twice breaks this sum.
  EXPECT_EQ(accounted, skipped);
  return result;
}

// Feeds every buffer, then flushes (see Collect). stallAt: before that
// buffer the server stalled from stallMs[0] to stallMs[1].
Numbered NumberAll(FrameRate rate, const std::vector<BufferFacts>& wire, size_t stallAt = SIZE_MAX,
                   const std::array<double, 2>& stallMs = {0, 0}) {
  FrameNumbering numbering;
  numbering.BeginSession(rate);
  NumberingOutput out;
  for (size_t i = 0; i < wire.size(); ++i) {
    // The default SIZE_MAX matches no index, so without stallAt no stall is told. When there is
    // one, it must be told before the first buffer read after it.
    if (i == stallAt) {
      numbering.OwnStall(std::llround(stallMs[0] * kMs), std::llround(stallMs[1] * kMs));
    }
    numbering.Feed(wire[i], &out);
  }
  // Frames are held back for reordering, so without the flush the last ones would be missing from
  // the result.
  numbering.Flush(&out);
  return Collect(out);
}

// Frames lost as network, host, sender, unknown.
std::array<int64_t, kLossCauses> Causes(const FrameLoss& lost) {
  return {lost[LossCause::kNetwork], lost[LossCause::kHost], lost[LossCause::kSender],
          lost[LossCause::kUnknown]};
}

// The numbers from `first` to `last` that are not in `frames`.
std::vector<int64_t> Missing(const std::vector<int64_t>& frames, int64_t first, int64_t last) {
  // Expects frames in rising order, as Collect checks them, so one walk is enough: {0, 1, 3} from
  // 0 to 4 gives {2, 4}.
  std::vector<int64_t> missing;
  size_t k = 0;
  for (int64_t f = first; f <= last; ++f) {
    while (k < frames.size() && frames[k] < f) ++k;
    if (k == frames.size() || frames[k] != f) missing.push_back(f);
  }
  return missing;
}

// Both ends are included; a first above last gives an empty list.
std::vector<int64_t> Span(int64_t first, int64_t last) {
  std::vector<int64_t> span;
  for (int64_t f = first; f <= last; ++f) span.push_back(f);
  return span;
}

// The packet at `from` arrives after the one at `after` instead.
void Delay(std::vector<BufferFacts>* wire, size_t from, size_t after) {
  BufferFacts moved = (*wire)[from];
  // Half the 0.1 ms between packets, so that the moved packet falls between its new neighbours and
  // arrival times still rise along the wire.
  moved.arrivalNs = (*wire)[after].arrivalNs + kMs / 20;
  // Inserting behind the old place first leaves index `from` valid for the erase. This needs from
  // < after.
  wire->insert(wire->begin() + static_cast<std::ptrdiff_t>(after) + 1, moved);
  wire->erase(wire->begin() + static_cast<std::ptrdiff_t>(from));
}

BufferFacts Offset(int64_t arrivalMs, uint64_t offset) {
  BufferFacts facts;
  facts.arrivalNs = arrivalMs * kMs;
  facts.hasOffset = true;
  facts.offset = offset;
  facts.hasPts = true;
  facts.ptsNs = 123456789;  // the offset wins
  return facts;
}

// No offset is set, so the numbering has only the presentation time to go by.
BufferFacts Pts(int64_t arrivalMs, int64_t ptsMs) {
  BufferFacts facts;
  facts.arrivalNs = arrivalMs * kMs;
  facts.hasPts = true;
  facts.ptsNs = ptsMs * kMs;
  return facts;
}

// Packet p of frame f in a wire of 4-packet frames from frame 0.
size_t At(int64_t f, int p) { return static_cast<size_t>(f * 4 + p); }

TEST(FrameNumbering, AFrameIsReceivedWhenAllItsPacketsAre) {
  struct Case {
    const char* what;
    bool startsKnown;
    std::function<void(std::vector<BufferFacts>*)> edit;
    std::vector<int64_t> lost;
  };
  // Indexes must be given in rising order: they are erased from the back, so those still to come
  // keep their meaning. The list is captured by value because the returned function outlives this
  // call.
  auto erase = [](std::vector<size_t> indexes) {
    return [indexes](std::vector<BufferFacts>* wire) {
      for (auto i = indexes.rbegin(); i != indexes.rend(); ++i) {
        wire->erase(wire->begin() + static_cast<std::ptrdiff_t>(*i));
      }
    };
  };
  // The late packets mark out the window for reordering: one that comes two frames late still
  // completes frame 70, while one that comes behind the end of frame 85 is too late for frame 80.
  const Case cases[] = {
      {"nothing lost", true, [](std::vector<BufferFacts>*) {}, {}},
      {"a frame lost whole", true, erase({At(10, 0), At(10, 1), At(10, 2), At(10, 3)}), {10}},
      {"two frames lost whole",
       true,
       erase({At(20, 0), At(20, 1), At(20, 2), At(20, 3), At(21, 0), At(21, 1), At(21, 2),
              At(21, 3)}),
       {20, 21}},
      {"a middle packet lost", true, erase({At(30, 1)}), {30}},
      {"a first packet lost", true, erase({At(40, 0)}), {40}},
      {"a marker packet lost", true, erase({At(50, 3)}), {50}},
      {"a marker packet lost, frame starts unknown", false, erase({At(50, 3)}), {50}},
      {"a middle packet of each of two frames lost",
       false,
       erase({At(60, 2), At(61, 1)}),
       {60, 61}},
      {"a frame's end one place late",
       true,
       [](std::vector<BufferFacts>* wire) { Delay(wire, At(60, 3), At(61, 0)); },
       {}},
      {"a packet two frames late",
       true,
       [](std::vector<BufferFacts>* wire) { Delay(wire, At(70, 2), At(72, 1)); },
       {}},
      {"a packet later than the window",
       true,
       [](std::vector<BufferFacts>* wire) { Delay(wire, At(80, 2), At(85, 3)); },
       {80}},
      {"duplicates",
       true,
       [](std::vector<BufferFacts>* wire) {
         // Runs from the back so that each inserted copy shifts only packets already doubled. The
         // end test stands after the insert so that the packet at At(90, 0) is doubled as well.
         for (size_t i = At(93, 3);; --i) {
           wire->insert(wire->begin() + static_cast<std::ptrdiff_t>(i), (*wire)[i]);
           if (i == At(90, 0)) break;
         }
         // One more copy comes at the very end, long after its frame was complete; it must neither
         // start a new frame nor count as a loss.
         BufferFacts again = (*wire)[At(96, 1)];
         again.arrivalNs = (*wire).back().arrivalNs;
         wire->push_back(again);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender;
    sender.startsKnown = c.startsKnown;
    std::vector<BufferFacts> wire;
    sender.SendRun(0, 99, 0, &wire);
    // Packets are removed after the sender has numbered them, so a loss shows as a gap in the
    // sequence numbers.
    c.edit(&wire);
    const Numbered result = NumberAll({25, 1}, wire);
    ASSERT_FALSE(result.frames.empty());
    // Without frame starts the first frame may have been joined mid-way.
    EXPECT_EQ(result.frames.front(), c.startsKnown ? 0 : 1);
    EXPECT_EQ(result.frames.back(), 99);
    EXPECT_EQ(Missing(result.frames, result.frames.front(), 99), c.lost);
    EXPECT_EQ(result.notes, std::vector<std::string>{});
  }
}

// The second part of each stream differs from the first in sequence number, RTP time, SSRC or
// arrival time. The numbers must go on as if frames had been counted at 25 fps all along, and a
// break in the stream's own clock must give one note.
TEST(FrameNumbering, NumberingFollowsTheStreamThroughItsEvents) {
  struct Case {
    const char* what;
    std::function<void(std::vector<BufferFacts>*)> send;  // frames 0..49 are sent before
    int64_t last;
    std::vector<int64_t> lost;
    size_t notes;
  };
  const Case cases[] = {
      {"a pause of 0.3 s, RTP time going on",
       [](std::vector<BufferFacts>* wire) {
         // Frame 58 arrives at 2320 ms with the RTP time of its place, so RTP time and arrival
         // agree that the eight frames 50 to 57 are missing.
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.SendRun(58, 99, 58 * 40, wire);
       },
       99, Span(50, 57), 0},
      {"a pause of 5 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.SendRun(175, 250, 175 * 40, wire);
       },
       250, Span(50, 174), 0},
      {"a pause of 0.3 s, RTP time held: the frames due are lost",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         // Frame 57 now carries RTP time 50 * 3600 and the next sequence number, so the stream
         // itself looks unbroken. Only its arrival, 320 ms later than such a frame is due, shows
         // the seven frames missing.
         sender.base = static_cast<uint32_t>(-7 * 3600);
         sender.SendRun(57, 99, 57 * 40, wire);
       },
       99, Span(50, 56), 1},
      {"a pause of two frames, RTP time held",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.base = static_cast<uint32_t>(-2 * 3600);
         sender.SendRun(52, 99, 52 * 40, wire);
       },
       99, Span(50, 51), 1},
      {"a sender stalled 0.5 s sends what it owes at once: late frames are lost",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         // Frame 55 was due at 2200 ms and comes 260 ms late, so it is lost; frame 56 is 220 ms
         // late and is kept.
         for (int64_t f = 50; f <= 62; ++f) sender.Send(f, 2460, wire);
         sender.SendRun(63, 120, 63 * 40, wire);
       },
       120, Span(50, 55), 0},
      {"the RTP time moved back 1 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         // Frame 50 repeats the RTP time of frame 25 but arrives on time, so nothing is lost and
         // the count must neither go back nor stop.
         sender.base = static_cast<uint32_t>(-25 * 3600);
         sender.SendRun(50, 149, 50 * 40, wire);
       },
       149,
       {},
       1},
      {"5 frames not sent, then the RTP time moved back 1 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.base = static_cast<uint32_t>(-30 * 3600);
         sender.SendRun(55, 149, 55 * 40, wire);
       },
       149, Span(50, 54), 1},
      {"5 frames lost, then the RTP time moved back 1 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         // 220 instead of 200 leaves out 20 sequence numbers, the packets of five frames; in the
         // case before, the numbers run on.
         sender.sequence = static_cast<uint16_t>(65500 + 220);
         sender.base = static_cast<uint32_t>(-30 * 3600);
         sender.SendRun(55, 149, 55 * 40, wire);
       },
       149, Span(50, 54), 1},
      {"5 frames not sent, then a new SSRC",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.ssrc = 99;
         sender.sequence = 1234;
         // The new stream's RTP time has no relation to the old one, so the five missing frames
         // can only be found from the arrival at 2200 ms instead of 2000.
         sender.base = 123456789;
         sender.SendRun(55, 149, 55 * 40, wire);
       },
       149, Span(50, 54), 1},
      {"the RTP time moved ahead 5 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         // RTP time jumps by 125 frames while arrival goes on as before. In the pause of 5 s both
         // moved, and there the frames did count as lost.
         sender.base = 125 * 3600;
         sender.SendRun(50, 149, 50 * 40, wire);
       },
       149,
       {},
       1},
      {"a new SSRC with a new base and sequence",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.ssrc = 99;
         sender.sequence = 1234;
         sender.base = 123456789 - 50 * 3600;
         sender.SendRun(50, 149, 50 * 40, wire);
       },
       149,
       {},
       1},
      {"a restart on the same base after 1 s, same SSRC",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = 30000;
         sender.base = static_cast<uint32_t>(-75 * 3600);  // frame 75 at RTP time 0
         sender.SendRun(75, 174, 3000, wire);
       },
       174, Span(50, 74), 1},
      {"a restart on the same base and sequence after 1 s",
       [](std::vector<BufferFacts>* wire) {
         // The sequence number starts at 65500 again and RTP time at 0, so these packets repeat
         // the first ones of the stream. They must not be thrown away as late duplicates.
         Sender sender;
         sender.base = static_cast<uint32_t>(-75 * 3600);
         sender.SendRun(75, 174, 3000, wire);
       },
       174, Span(50, 74), 1},
      {"a restart on the same base after 1 s, a new SSRC",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.ssrc = 8;
         sender.sequence = 30000;
         sender.base = static_cast<uint32_t>(-75 * 3600);
         sender.SendRun(75, 174, 3000, wire);
       },
       174, Span(50, 74), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender;
    std::vector<BufferFacts> wire;
    sender.SendRun(0, 49, 0, &wire);
    c.send(&wire);
    const Numbered result = NumberAll({25, 1}, wire);
    ASSERT_FALSE(result.frames.empty());
    EXPECT_EQ(result.frames.front(), 0);
    EXPECT_EQ(result.frames.back(), c.last);
    EXPECT_EQ(Missing(result.frames, 0, c.last), c.lost);
    EXPECT_EQ(result.notes.size(), c.notes) << testing::PrintToString(result.notes);
  }
}

TEST(FrameNumbering, AStallOfTheServerItselfLosesNoFrame) {
  // The frames of 0.5 s wait in the socket while the server does not run.
  Sender sender;
  std::vector<BufferFacts> wire;
  sender.SendRun(0, 49, 0, &wire);
  const size_t stallAt = wire.size();
  for (int64_t f = 50; f <= 62; ++f) sender.Send(f, 2460, &wire);
  sender.SendRun(63, 120, 63 * 40, &wire);
  // The same wire as in the case of the stalled sender, which loses frames 50 to 55. Being told of
  // the stall is all that lets the numbering keep them.
  const Numbered result = NumberAll({25, 1}, wire, stallAt, {1965, 2460});
  EXPECT_EQ(result.frames, Span(0, 120));
}

// Over two hours a deviation of 0.5 % adds up to 36 s or 900 frames, so numbers cannot be checked
// against arrival times at the nominal rate alone; the real rate has to be followed.
TEST(FrameNumbering, ASenderClockOffByHalfAPercentKeepsEveryFrame) {
  // Two hours at 25 fps, one packet a frame, arrival times stretched.
  for (double scale : {1.005, 1.0011, 0.995}) {
    SCOPED_TRACE(scale);
    Sender sender;
    sender.packets = 1;
    std::vector<BufferFacts> wire;
    sender.SendRun(0, 2 * 3600 * 25 - 1, 0, &wire, scale);
    const Numbered result = NumberAll({25, 1}, wire);
    EXPECT_EQ(result.frames.size(), 2u * 3600 * 25);
    ASSERT_FALSE(result.frames.empty());
    EXPECT_EQ(result.frames.back(), 2 * 3600 * 25 - 1);
    // Up to 0.5 % off the nominal rate goes unsaid.
    EXPECT_EQ(result.notes.size(), scale < 1 ? 1u : 0u);
  }
}

TEST(FrameNumbering, AnRtpClockOffItsRateKeepsEveryFrame) {
  // Frames at exactly 100 fps whose RTP time runs 0.3 % slow: 897.3 ticks a
  // frame; one frame lost.
  std::vector<BufferFacts> wire;
  for (int64_t f = 0; f < 60000; ++f) {
    if (f == 30000) continue;
    BufferFacts facts;
    facts.arrivalNs = f * 10 * kMs;
    facts.rtp = true;
    facts.marker = true;
    facts.startsFrame = true;
    // The nominal step is 900 ticks. At 2.7 ticks less a frame, the RTP time falls 180 frames
    // behind over the run, yet no number may be repeated or skipped because of it.
    facts.rtpTime = static_cast<uint32_t>(std::llround(static_cast<double>(f) * 897.3));
    facts.sequence = static_cast<uint16_t>(f);
    wire.push_back(facts);
  }
  const Numbered result = NumberAll({100, 1}, wire);
  ASSERT_FALSE(result.frames.empty());
  EXPECT_EQ(result.frames.back() - result.frames.front(), 59999);
  // Counted from the first number released, since only the distances matter here; the one gap must
  // be the frame left out at 30000.
  EXPECT_EQ(Missing(result.frames, result.frames.front(), result.frames.back()),
            std::vector<int64_t>{result.frames.front() + 30000});
  EXPECT_EQ(result.notes, std::vector<std::string>{});
}

TEST(FrameNumbering, BFramesAreNumberedInPresentationOrder) {
  // Decode orders of H.264 with 2 B-frames and H.265 with a pyramid of 7.
  const std::vector<std::vector<int>> groups = {{0, 3, 1, 2}, {0, 8, 4, 2, 1, 3, 6, 5, 7}};
  for (const std::vector<int>& group : groups) {
    for (int lostFrame : {-1, 42}) {
      SCOPED_TRACE(group.size());
      SCOPED_TRACE(lostFrame);
      // The leading 0 of a group is the frame before it, sent once ahead of the loop, so a group
      // moves the stream on by one frame less than its length.
      const int size = static_cast<int>(group.size()) - 1;
      Sender sender;
      sender.base = 90000;  // the first PTS is some way in
      std::vector<BufferFacts> wire;
      int sent = 0;
      sender.Send(0, 0, &wire);
      for (int start = 0; start + size < 200; start += size) {
        for (size_t k = 1; k < group.size(); ++k) {
          const int f = start + group[k];
          ++sent;
          if (f == lostFrame) {
            // The lost frame still uses up its four sequence numbers, so it looks lost on the way
            // and not unsent.
            sender.sequence += 4;
            continue;
          }
          sender.Send(f, sent * 40.0, &wire);
        }
      }
      const Numbered result = NumberAll({25, 1}, wire);
      ASSERT_FALSE(result.frames.empty());
      // The base of 90000 ticks divided by 3600 a frame makes the first number 25, so frame f is
      // expected as 25 + f.
      EXPECT_EQ(result.frames.front(), 25);
      EXPECT_EQ(Missing(result.frames, 25, result.frames.back()),
                lostFrame < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{25 + lostFrame});
      // The last whole group ends at frame 198 in the first order and at 192 in the second. The
      // bound is lower because the end of the stream need not be checked here.
      EXPECT_GE(result.frames.back(), 25 + 190);
    }
  }
}

// The cause follows from the evidence: missing sequence numbers mean the network, or the host if
// they fell into a stall of the server; RTP time or arrival skipping while the sequence runs on
// means the sender; without comparable sequence numbers it is unknown.
TEST(FrameNumbering, EveryNumberSkippedHasItsCause) {
  using Causes4 = std::array<int64_t, kLossCauses>;  // network, host, sender, unknown
  struct Case {
    const char* what;
    std::function<void(std::vector<BufferFacts>*)> send;  // frames 0..49 are sent before
    std::vector<int64_t> lost;
    Causes4 causes;
    std::array<double, 2> stallMs = {0, 0};  // the server stalled before frame 50
  };
  // Builds the frames from `first` on. Those in `skipped` use up sequence numbers without being
  // sent. With atMs set, frames up to 62 arrive together at that time and the later ones on
  // schedule.
  const auto frames = [](int64_t first, int64_t last, std::vector<int64_t> skipped = {},
                         double atMs = -1) {
    return [=](std::vector<BufferFacts>* wire) {
      Sender sender;
      sender.sequence = static_cast<uint16_t>(65500 + 200);
      for (int64_t f = first; f <= last; ++f) {
        if (std::find(skipped.begin(), skipped.end(), f) != skipped.end()) {
          sender.sequence = static_cast<uint16_t>(sender.sequence + sender.packets);
          continue;
        }
        sender.Send(f, atMs >= 0 && f <= 62 ? atMs : f * 40.0, wire);
      }
    };
  };
  const Case cases[] = {
      {"a frame lost whole", frames(50, 99, {60}), {60}, {1, 0, 0, 0}},
      {"three frames lost whole", frames(50, 99, {60, 61, 62}), Span(60, 62), {3, 0, 0, 0}},
      {"a middle packet lost",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.SendRun(50, 99, 50 * 40, wire);
         // Index 200 is the start of frame 50, 80 more packets lead to frame 70, and 2 more to its
         // third packet.
         wire->erase(wire->begin() + 50 * 4 + 4 * 20 + 2);  // frame 70
       },
       {70},
       {1, 0, 0, 0}},
      {"frames too late to be shown: the path's delay",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         for (int64_t f = 50; f <= 62; ++f) sender.Send(f, 2460, wire);
         sender.SendRun(63, 120, 63 * 40, wire);
       },
       Span(50, 55),
       {6, 0, 0, 0}},
      {"frames not sent: RTP time skips, sequence numbers run on",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         // Frame 53 has the sequence number right after frame 49, so no packet went missing and
         // the three frames were never sent.
         sender.SendRun(53, 99, 53 * 40, wire);
       },
       Span(50, 52),
       {0, 0, 3, 0}},
      {"frames not sent, the RTP time held",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.base = static_cast<uint32_t>(-2 * 3600);
         sender.SendRun(52, 99, 52 * 40, wire);
       },
       Span(50, 51),
       {0, 0, 2, 0}},
      {"frames lost, then the RTP time moved back 1 s",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 220);
         sender.base = static_cast<uint32_t>(-30 * 3600);
         sender.SendRun(55, 149, 55 * 40, wire);
       },
       Span(50, 54),
       {5, 0, 0, 0}},
      {"frames due before a new SSRC",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         // Sequence numbers of two SSRCs cannot be compared, so nothing tells whether the five
         // frames were lost or not sent.
         sender.ssrc = 99;
         sender.sequence = 1234;
         sender.base = 123456789;
         sender.SendRun(55, 149, 55 * 40, wire);
       },
       Span(50, 54),
       {0, 0, 0, 5}},
      {"a frame cut short by a new SSRC",
       [](std::vector<BufferFacts>* wire) {
         Sender sender;
         sender.sequence = static_cast<uint16_t>(65500 + 200);
         sender.SendRun(50, 55, 50 * 40, wire);
         // Cuts the last two packets off frame 55. The stream then changes its SSRC, so the
         // missing end cannot be laid to the network.
         wire->resize(wire->size() - 2);
         sender.ssrc = 99;
         sender.SendRun(56, 149, 56 * 40, wire);
       },
       {55},
       {0, 0, 0, 1}},
      // The kernel dropped what the stalled server left in the socket.
      {"packets missing from what waited out a stall of the server",
       frames(50, 99, {55, 56, 57}, 2460),
       Span(55, 57),
       {0, 3, 0, 0},
       {1965, 2460}},
      {"... stamped with their receive times",
       frames(50, 99, {55, 56, 57}),
       Span(55, 57),
       {0, 3, 0, 0},
       {1965, 2460}},
      {"frames lost after a stall of the server are the network's",
       frames(50, 99, {80}),
       {80},
       {1, 0, 0, 0},
       {1965, 2460}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender;
    std::vector<BufferFacts> wire;
    sender.SendRun(0, 49, 0, &wire);
    const size_t stallAt = wire.size();
    c.send(&wire);
    // Cases without a stall of their own still report one, the empty span from 0 to 0, which must
    // not change any cause.
    const Numbered result = NumberAll({25, 1}, wire, stallAt, c.stallMs);
    ASSERT_FALSE(result.frames.empty());
    EXPECT_EQ(Missing(result.frames, 0, result.frames.back()), c.lost);
    EXPECT_EQ(Causes(result.lost), c.causes);
  }
  // Presentation times and buffer offsets say nothing of packets.
  const Numbered pts = NumberAll(
      {25, 1}, {Pts(0, 5000), Pts(40, 5040), Pts(80, 5080), Pts(160, 5160), Pts(200, 5200)});
  // 5160 lies 160 ms after the first PTS, four periods of 40 ms, so it is number 4 and number 3 is
  // missing.
  EXPECT_EQ(pts.frames, (std::vector<int64_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(Causes(pts.lost), (Causes4{0, 0, 0, 1}));
  const Numbered offsets = NumberAll({25, 1}, {Offset(0, 0), Offset(40, 1), Offset(160, 4)});
  EXPECT_EQ(Causes(offsets.lost), (Causes4{0, 0, 0, 2}));
  // ... unless the server stalled meanwhile.
  const Numbered stalled =
      NumberAll({25, 1}, {Offset(0, 0), Offset(40, 1), Offset(760, 19)}, 2, {50, 750});
  // From offset 1 to offset 19 there are 17 numbers skipped, all put down to the stall from 50 to
  // 750 ms.
  EXPECT_EQ(Causes(stalled.lost), (Causes4{0, 17, 0, 0}));
}

// When the server reads a stream's buffers, apart from when they arrived.
struct Reading {
  const char* what;
  // Zero reads each buffer as it arrives, apart from the time a backlog takes.
  double lagMs = 0;              // read this long after arrival
  double stallFromMs = -1;       // the server does not run for 3 s from then
  bool stampedWhenRead = false;  // arrival: the read time (behind a jitter buffer, or
                                 // received more than 1 s before)
  double tickAfterStallMs = 0;   // the first tick after the stall (ticks: every 100 ms)
};

// Feeds the buffers as the server reads them, ticking between, from the
// kernel's receive times in wire[].arrivalNs (see Collect).
Numbered NumberAsRead(const std::vector<BufferFacts>& wire, const Reading& reading) {
  constexpr double kStallMs = 3000;
  constexpr double kTickMs = 100;
  constexpr double kReadMs = 0.1;  // reading one buffer of a backlog
  // Means nothing when stallFromMs is -1; each use is guarded by a check that it is not negative.
  const double stallEndMs = reading.stallFromMs + kStallMs;
  const auto stalledAt = [&](double ms) {
    return reading.stallFromMs >= 0 && ms >= reading.stallFromMs && ms < stallEndMs;
  };
  FrameNumbering numbering;
  numbering.BeginSession({25, 1});
  NumberingOutput out;
  double readMs = 0;
  double tickMs = kTickMs / 2;
  bool stallTold = false;
  for (const BufferFacts& buffer : wire) {
    const double arrivalMs = static_cast<double>(buffer.arrivalNs) / kMs;
    // A buffer is read once it has arrived and the lag is over, but at least 0.1 ms after the one
    // before, so a backlog drains quickly though not all at once.
    readMs = std::max(readMs + kReadMs, arrivalMs + reading.lagMs);
    if (stalledAt(readMs)) readMs = stallEndMs;
    while (tickMs <= readMs) {
      // A tick due in the stall moves to its end plus tickAfterStallMs. It may then lie after this
      // read, so the next line leaves it waiting: with 2 ms, about 20 buffers of the backlog are
      // read before it comes.
      if (stalledAt(tickMs)) tickMs = stallEndMs + reading.tickAfterStallMs;
      if (tickMs > readMs) break;
      numbering.Tick(std::llround(tickMs * kMs), &out);
      tickMs += kTickMs;
    }
    // Told once, before the first buffer read after the stall. A tick at the stall's end comes
    // earlier still, so the numbering has to stand a Tick that runs before it knows of the stall.
    if (reading.stallFromMs >= 0 && readMs >= stallEndMs && !stallTold) {
      stallTold = true;
      numbering.OwnStall(std::llround(reading.stallFromMs * kMs), std::llround(stallEndMs * kMs));
    }
    BufferFacts facts = buffer;
    const bool old = readMs - arrivalMs > 1000;
    // RTP packets lose their receive time only when read more than 1 s late: after a stall to 7000
    // ms, one from 4040 ms is stamped anew and one from 6500 ms keeps its time. Depayloaded
    // buffers are stamped anew in any case.
    if (reading.stampedWhenRead && (old || !facts.rtp))
      facts.arrivalNs = std::llround(readMs * kMs);
    numbering.Feed(facts, &out);
  }
  // Instead of a flush, ticks over another 1.9 s must bring out the frames still held, as they
  // would in the running server.
  for (int i = 0; i < 20; ++i) numbering.Tick(std::llround((readMs + kTickMs * i) * kMs), &out);
  return Collect(out);
}

TEST(FrameNumbering, BFramesGetTheSameNumbersHoweverLateTheyAreRead) {
  // Decode orders of H.264 with 2 B-frames and of H.265 with a B-pyramid,
  // sent one frame every 40 ms in decode order, as encoders give them.
  const std::vector<std::vector<int>> groups = {{3, 1, 2}, {3, 2, 1}};
  const Reading readings[] = {
      {"read as they arrive"},
      {"read 80 ms late", 80},
      {"a stall of 3 s, ticking before the backlog is read", 0, 4000, false, 0},
      {"... ticking while it is read", 0, 4000, false, 2},
      {"... the backlog stamped when read", 0, 4000, true, 0},
      {"... ticking while it is read", 0, 4000, true, 2},
      {"... 30 ms late", 30, 4000, true, 40},
  };
  for (const std::vector<int>& group : groups) {
    for (bool depayloaded : {false, true}) {
      // P-frames: one sent in the stall of the readings that have one
      // (4 to 7 s), one after.
      for (int lostFrame : {-1, 153, 201}) {
        SCOPED_TRACE(testing::Message()
                     << "group " << group[1] << group[2]
                     << (depayloaded ? ", depayloaded" : ", RTP") << ", lost " << lostFrame);
        Sender sender;
        sender.packets = 2;
        std::vector<BufferFacts> wire;
        int sent = 0;
        sender.Send(0, 0, &wire);
        // The last group starts at 246 and ends with frame 249, so 250 frames are sent, which is
        // why the checks look for first + 249.
        for (int start = 0; start + 3 <= 250; start += 3) {
          for (int step : group) {
            const int f = start + step;
            ++sent;
            // Frame 153 is sent as the 151st after the first, at 6040 ms and so within the stall;
            // frame 201 is the 199th, at 7960 ms, after the stall's end at 7000.
            if (f == lostFrame) {
              sender.sequence = static_cast<uint16_t>(sender.sequence + sender.packets);
              continue;
            }
            sender.Send(f, sent * 40.0, &wire);
          }
        }
        if (depayloaded) {
          // One buffer a frame, its PTS from its RTP time.
          std::vector<BufferFacts> frames;
          for (const BufferFacts& packet : wire) {
            // The marker packet ends a frame, so taking it alone gives one buffer per frame,
            // arriving when the frame is complete.
            if (!packet.marker) continue;
            BufferFacts frame;
            frame.arrivalNs = packet.arrivalNs;
            frame.hasPts = true;
            // 3600 ticks become 40'000'000 ns. Multiplying first in 64 bits keeps the precision
            // and does not overflow for these times.
            frame.ptsNs = int64_t{packet.rtpTime} * 1'000'000'000 / 90000;
            frames.push_back(frame);
          }
          wire = frames;
        }
        const std::vector<int64_t> lost =
            lostFrame < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{lostFrame};
        for (const Reading& reading : readings) {
          SCOPED_TRACE(reading.what);
          const Numbered result = NumberAsRead(wire, reading);
          ASSERT_FALSE(result.frames.empty());
          const int64_t first = result.frames.front();
          EXPECT_EQ(Missing(result.frames, first, first + 249), lost);
          EXPECT_EQ(result.frames.back(), first + 249);
          // What went missing while the server stalled cannot be told
          // from what the kernel dropped.
          const LossCause cause = reading.stallFromMs >= 0 && lostFrame < 180 ? LossCause::kHost
                                  : depayloaded                               ? LossCause::kUnknown
                                                                              : LossCause::kNetwork;
          EXPECT_EQ(result.lost[cause], static_cast<int64_t>(lost.size()))
              << testing::PrintToString(Causes(result.lost));
        }
      }
    }
  }
}

TEST(FrameNumbering, TicksReleaseTheLastFramesOfAQuietStreamOnly) {
  // B-frames (decode order 3 1 2) until 4 s; then ticks, every 100 ms but
  // for a gap of `gapMs` (the server not running) after the first.
  struct Case {
    const char* what;
    double gapMs;
    double releasedByMs;  // the frames held are out by then, not before
  };
  const Case cases[] = {{"ticks 100 ms apart", 100, 4540}, {"a gap of 2 s", 2000, 6540}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender;
    std::vector<BufferFacts> wire;
    sender.Send(0, 0, &wire);
    for (int start = 0, sent = 1; start < 99; start += 3) {
      // Frame 98 is the last one sent, at 3960 ms; frame 99 came two places earlier, at 3880.
      for (int step : {3, 1, 2}) sender.Send(start + step, 40.0 * sent++, &wire);
    }
    FrameNumbering numbering;
    numbering.BeginSession({25, 1});
    NumberingOutput out;
    for (const BufferFacts& facts : wire) numbering.Feed(facts, &out);
    ASSERT_FALSE(out.frames.empty());
    // Nothing after it shows that the last group is complete, so frame 99 has to be held still.
    EXPECT_LT(out.frames.back().frame, 99);
    double atMs = 4040;
    for (int i = 0; atMs < c.releasedByMs + 1000; ++i) {
      numbering.Tick(std::llround(atMs * kMs), &out);
      // Checked at every tick, so a release too early fails as well as one too late. It comes 500
      // ms after the first tick at 4040 ms, or after the tick at 6040 that ends the gap: time in
      // which the server did not run does not count as quiet.
      EXPECT_EQ(out.frames.back().frame == 99, atMs >= c.releasedByMs) << atMs;
      atMs += i == 0 ? c.gapMs : 100;
    }
    // There was no Flush, so the ticks alone must have released everything.
    EXPECT_EQ(Collect(out).frames, Span(0, 99));
  }
}

TEST(FrameNumbering, AWrongNominalRateIsNotUsedAndIsSaid) {
  struct Case {
    int fps;
    FrameRate nominal;
    // Null where the nominal rate is right and no note may appear.
    const char* note;
  };
  const Case cases[] = {
      {25, {30000, 1001}, "the stream's frame rate is 25.000 fps, not the nominal 29.970 fps"},
      {30, {25, 1}, "the stream's frame rate is 30.000 fps, not the nominal 25.000 fps"},
      {30, {30, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    Sender sender;
    sender.fps = c.fps;
    std::vector<BufferFacts> wire;
    sender.SendRun(0, 15 * c.fps, 0, &wire);
    wire.erase(wire.begin() + 400, wire.begin() + 404);  // frame 100
    const Numbered result = NumberAll(c.nominal, wire);
    ASSERT_FALSE(result.frames.empty());
    // Only the frame cut out may be missing. Counting 15 s of a 25 fps stream at 29.97 fps would
    // reach about 450 instead of 375 and leave some 75 false gaps.
    EXPECT_EQ(Missing(result.frames, result.frames.front(), result.frames.back()).size(), 1u);
    EXPECT_EQ(result.frames.back() - result.frames.front(), 15 * c.fps);
    EXPECT_EQ(result.notes,
              c.note == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
}

TEST(FrameNumbering, BuffersWithoutNumberedFramesAreSaidOnce) {
  // Every frame misses a packet for 3 s, then the stream heals.
  Sender sender;
  std::vector<BufferFacts> wire;
  sender.SendRun(0, 24, 0, &wire);
  for (int64_t f = 25; f < 100; ++f) {
    sender.Send(f, f * 40.0, &wire);
    // Takes out the third of the frame's four packets. Buffers go on arriving, but none of the 75
    // frames can be completed.
    wire.erase(wire.end() - 2);
  }
  sender.SendRun(100, 130, 4000, &wire);
  const Numbered result = NumberAll({25, 1}, wire);
  EXPECT_EQ(Missing(result.frames, 0, 130), Span(25, 99));
  ASSERT_EQ(result.notes.size(), 1u);
  // An rfind from position 0 that returns 0 means the note starts with this text; the rest of the
  // number after the 2 is left open.
  EXPECT_EQ(
      result.notes[0].rfind("buffers arrive but no frame was numbered for more than 1 s (2", 0), 0u)
      << result.notes[0];
}

TEST(FrameNumbering, RtpTimeIsFollowedAcrossItsWrap) {
  Sender sender;
  // The base is 1193026 * 3600 + 1695 ticks, which rounds to frame 1193026. Frame 20 of the run
  // lands on 0xFFFFFFFF exactly, and frame 21 is the first past the wrap.
  sender.base = 0xFFFFFFFFu - 3600 * 20;  // frame 1193026 just before the wrap
  std::vector<BufferFacts> wire;
  sender.SendRun(0, 59, 0, &wire);
  const Numbered result = NumberAll({25, 1}, wire);
  EXPECT_EQ(result.frames, Span(1193026, 1193026 + 59));
}

TEST(FrameNumbering, OffsetsAndPtsGiveNumbers) {
  EXPECT_EQ(NumberAll({30000, 1001}, {Offset(0, 0), Offset(33, 1), Offset(100, 3)}).frames,
            (std::vector<int64_t>{0, 1, 3}));
  // PTS counted from the session's first one, rounded, in presentation order.
  EXPECT_EQ(NumberAll({25, 1},
                      {Pts(0, 5000), Pts(40, 5081), Pts(80, 5041), Pts(120, 5119), Pts(130, 5119)})
                .frames,
            (std::vector<int64_t>{0, 1, 2, 3}));
  // A buffer with no RTP data, offset or PTS cannot be numbered and yields no frame.
  EXPECT_EQ(NumberAll({25, 1}, {BufferFacts{}}).frames, std::vector<int64_t>{});
}

TEST(FrameNumbering, ANewSessionContinuesAfterTheOutage) {
  // Frames 0..2, then the pipeline restarts and the stream counts from 0
  // again 1 s later: numbering goes on at 2 + 25.
  FrameNumbering numbering;
  numbering.BeginSession({25, 1});
  NumberingOutput out;
  for (const BufferFacts& facts : {Offset(0, 0), Offset(40, 1), Offset(80, 2)}) {
    numbering.Feed(facts, &out);
  }
  numbering.Flush(&out);
  numbering.BeginSession({25, 1});
  // The new session's offset 0 arrives 1000 ms after frame 2, which is 25 periods, hence 27;
  // offsets 1 and 3 then give 28 and 30.
  for (const BufferFacts& facts : {Offset(1080, 0), Offset(1120, 1), Offset(1200, 3)}) {
    numbering.Feed(facts, &out);
  }
  std::vector<int64_t> frames;
  for (const NumberedFrame& f : out.frames) frames.push_back(f.frame);
  EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2, 27, 28, 30}));
  // Likewise after the server itself stalled, when the frames due are not known.
  numbering.Flush(&out);
  numbering.OwnStall(1300 * kMs, 3000 * kMs);
  numbering.BeginSession({25, 1});
  // Drops what the earlier sessions put out, so that the frame and the note counted below belong
  // to this session alone.
  out.Clear();
  numbering.Feed(Offset(3000, 0), &out);
  ASSERT_EQ(out.frames.size(), 1u);
  // By arrival, 1800 ms after frame 30, the number would be 75. After a stall of the server that
  // reckoning is not used: the numbering goes straight on at 31 and says so in a note.
  EXPECT_EQ(out.frames[0].frame, 31);
  EXPECT_EQ(out.notes.size(), 1u);
}

// A false answer means only that no start of a frame was recognised. It is also the answer for
// data cut short and for payloads of an unknown kind, where the numbering has to manage as with
// startsKnown off in Sender.
TEST(RtpPayload, FrameStartsAreRead) {
  struct Case {
    RtpPayload payload;
    std::vector<uint8_t> data;
    bool begins;
  };
  // clang-format off
  const Case cases[] = {
      {RtpPayload::kRaw, {0, 0, 0, 128, 0, 0, 0, 0}, true},          // line 0, offset 0
      {RtpPayload::kRaw, {0, 0, 0, 128, 0x80, 0, 0, 0}, true},       // second field
      {RtpPayload::kRaw, {0, 0, 0, 128, 0, 1, 0, 0}, false},         // line 1
      {RtpPayload::kRaw, {0, 0, 0, 128, 0, 0, 0, 32}, false},        // offset 32
      {RtpPayload::kRaw, {0, 0, 0, 128, 0, 0}, false},               // cut short
      {RtpPayload::kJpeg, {0, 0, 0, 0, 1, 255}, true},
      {RtpPayload::kJpeg, {0, 0, 5, 0xa0, 1, 255}, false},
      {RtpPayload::kH264, {0x65, 0x88}, true},                        // IDR, first_mb 0
      {RtpPayload::kH264, {0x41, 0x9a}, true},                        // slice, first_mb 0
      {RtpPayload::kH264, {0x41, 0x5a}, false},                       // a later slice
      {RtpPayload::kH264, {0x67, 0x42}, true},                        // SPS
      {RtpPayload::kH264, {0x09, 0x10}, true},                        // AUD
      {RtpPayload::kH264, {0x7c, 0x85, 0x88}, true},                  // FU-A start of IDR
      {RtpPayload::kH264, {0x7c, 0x05, 0x88}, false},                 // FU-A middle
      {RtpPayload::kH264, {0x7c, 0x81, 0x1a}, false},                 // FU-A start, later slice
      {RtpPayload::kH264, {0x18, 0x00, 0x02, 0x67, 0x42}, true},      // STAP-A with SPS
      {RtpPayload::kH265, {0x40, 0x01, 0x0c}, true},                  // VPS
      {RtpPayload::kH265, {0x26, 0x01, 0xaf}, true},                  // IDR, first slice
      {RtpPayload::kH265, {0x02, 0x01, 0x2f}, false},                 // a later slice segment
      {RtpPayload::kH265, {0x62, 0x01, 0x93, 0xaf}, true},            // FU start of IDR
      {RtpPayload::kH265, {0x62, 0x01, 0x13, 0xaf}, false},           // FU middle
      {RtpPayload::kH265, {0x60, 0x01, 0x00, 0x05, 0x40, 0x01}, true},  // AP with VPS
      {RtpPayload::kOther, {0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  // clang-format on
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(BeginsFrame(cases[i].payload, cases[i].data.data(), cases[i].data.size()),
              cases[i].begins);
  }
  EXPECT_EQ(PayloadOfEncoding("H265"), RtpPayload::kH265);
  EXPECT_EQ(PayloadOfEncoding("MP2T"), RtpPayload::kOther);
}

TEST(StampRing, GivesTheNewestOldestFirst) {
  StampRing ring;
  // Larger than the largest capacity asked for below, 256.
  FrameStamp out[300];
  EXPECT_EQ(ring.Newest(out, 16), 0);
  // Every field gets its own multiple of the frame number, so swapped or mixed fields would show.
  for (int64_t f = 1; f <= 5000; ++f) ring.Push({f, 10 * f, 100 * f, 1000 * f});
  for (int capacity : {1, 16, 256}) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(ring.Newest(out, capacity), capacity);
    for (int i = 0; i < capacity; ++i) {
      // With a capacity of 16, out[0] is frame 4985 and out[15] is frame 5000.
      const int64_t f = 5000 - capacity + 1 + i;
      EXPECT_EQ(out[i].frame, f);
      EXPECT_EQ(out[i].time, 10 * f);
      EXPECT_EQ(out[i].perf, 100 * f);
      EXPECT_EQ(out[i].reserved, 1000 * f);
    }
  }
  // A capacity of zero or less is answered with no stamps and is not an error.
  EXPECT_EQ(ring.Newest(out, 0), 0);
  EXPECT_EQ(ring.Newest(out, -3), 0);
}

TEST(StampRing, AReaderBesideAWriterSeesWholeStampsInOrder) {
  StampRing ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The fixed ratios between the fields let the reader notice a stamp put together from two
    // pushes.
    for (int64_t f = 1; f <= 300000; ++f) ring.Push({f, 2 * f, 3 * f, 5 * f});
    done = true;
  });
  FrameStamp out[64];
  int64_t reads = 0;
  // The second condition makes sure of at least one read even if the writer has finished before
  // the loop starts.
  while (!done || reads == 0) {
    const int n = ring.Newest(out, 64);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(out[i].time, 2 * out[i].frame);
      ASSERT_EQ(out[i].perf, 3 * out[i].frame);
      ASSERT_EQ(out[i].reserved, 5 * out[i].frame);
      if (i > 0) {
        // A read must give an unbroken run of frames, even while the writer is overwriting old
        // places.
        ASSERT_EQ(out[i].frame, out[i - 1].frame + 1);
      }
    }
    ++reads;
  }
  writer.join();
  // After the join no push is under way, so this read must be full and end with the last frame
  // written.
  ASSERT_EQ(ring.Newest(out, 64), 64);
  EXPECT_EQ(out[63].frame, 300000);
}

}  // namespace
