// The live-media server's events without GStreamer: the queue the logger
// takes them from, what a frame source says, the receive buffer's size, and
// the kernel's count of dropped datagrams on a real socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gstserver/frame_numbering.h"
#include "gstserver/frame_source_events.h"
#include "gstserver/receive_buffer.h"
#include "gstserver/server_events.h"
#include "platform/udp_receive.h"
#include "tests/support/server_event_lines.h"
#include "tests/support/test_support.h"

namespace {

// Drives the event queue and the classes that feed it by hand, then reads back what they said as
// parsed JSON. Frame sources get datagrams, numbered frames, failures and ticks with their times
// as arguments, so seconds of streaming pass without waiting, and they add events to the
// ServerEvents they were built on. Taking empties the queue, so each TakeAll sees just what was
// added since the take before it. Tests whose code also prints to stderr capture it first and
// compare it with the events or discard it. The last test alone needs the kernel: it overfills a
// loopback UDP socket.
std::vector<nlohmann::json> TakeAll(ServerEvents& events, int32_t capacity = 4096) {
  return TakeEventLines([&](char* buffer, int32_t size,
                            int32_t* length) { return events.Take(buffer, size, length); },
                        capacity);
}

// Each event must hold a string under "event": on a const object operator[] does not add a missing
// key, and any other type throws on conversion.
std::vector<std::string> Names(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> names;
  for (const nlohmann::json& event : events) names.push_back(event["event"]);
  return names;
}

TEST(ServerEvents, TakeGivesWholeLinesOldestFirstAndSaysWhetherMoreWait) {
  FakeClock clock;
  ServerEvents events(clock);
  char buffer[1024];
  // Starts at -1 so that the 0 expected below can only come from Take writing it, even with
  // nothing queued.
  int32_t length = -1;
  EXPECT_EQ(events.Take(buffer, sizeof buffer, &length), S_FALSE);
  EXPECT_EQ(length, 0);
  for (int i = 0; i < 20; ++i) {
    // The clock moves before each Add and all reading comes later, so the times checked below show
    // that an event is stamped when added, not when taken.
    clock.monotonicNs = 1000 + i;
    events.Add("numbered", {{"position", i % 3}, {"i", i}});
  }
  // Lines of about 60 bytes: a 256-byte buffer takes 4 at a time.
  std::vector<std::string> lines;
  // S_OK says more lines wait, S_FALSE that this call took the last. At four lines a take, 20
  // lines need five calls, and the fifth must itself say S_FALSE: a sixth would give length 0 and
  // fail the assertion. The bound of 100 ends the loop if S_OK never stops.
  HRESULT hr = S_OK;
  for (int calls = 0; hr == S_OK && calls < 100; ++calls) {
    hr = events.Take(buffer, ServerEvents::kMinTakeBytes, &length);
    ASSERT_GT(length, 0);
    // A take ends at a line's end: a line that does not fit waits whole for the next call.
    ASSERT_EQ(buffer[length - 1], '\n');
    for (const std::string& line : Lines(std::string(buffer, static_cast<size_t>(length)))) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(hr, S_FALSE);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const nlohmann::json event = nlohmann::json::parse(lines[static_cast<size_t>(i)]);
    EXPECT_EQ(event["event"], "numbered");
    EXPECT_EQ(event["mono_ns"], 1000 + i);
    EXPECT_EQ(event["position"], i % 3);
    EXPECT_EQ(event["i"], i);
  }
  // Compared as text because parsing into nlohmann::json sorts the keys: only here does the order
  // show, with the name and time first and then the fields as given to Add.
  EXPECT_EQ(lines[0], R"({"event":"numbered","mono_ns":1000,"position":0,"i":0})");
}

TEST(ServerEvents, WrongArgumentsTakeNothing) {
  FakeClock clock;
  ServerEvents events(clock);
  events.Add("kept");
  char buffer[ServerEvents::kMinTakeBytes];
  int32_t length = -1;
  // A refused call still sets the length to 0 where it has a pointer for it, so a caller that
  // ignores the result reads no stale bytes.
  EXPECT_EQ(events.Take(nullptr, sizeof buffer, &length), E_POINTER);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(events.Take(buffer, sizeof buffer, nullptr), E_POINTER);
  length = -1;
  // One byte under the minimum is refused even though the short line queued here would fit.
  EXPECT_EQ(events.Take(buffer, ServerEvents::kMinTakeBytes - 1, &length), E_INVALIDARG);
  EXPECT_EQ(length, 0);
  // None of the three refused calls may have removed the event.
  EXPECT_EQ(Names(TakeAll(events)), std::vector<std::string>{"kept"});
}

// Beyond what it keeps, and for a line no buffer can take, one
// "events_lost" says how many, in its place among the others.
TEST(ServerEvents, WhatIsNotKeptIsOneEventsLostInItsPlace) {
  FakeClock clock;
  // Room for four events: of ten, four stay and six are counted. The "events_lost" line takes none
  // of the four places, so five lines come out.
  ServerEvents events(clock, 4);
  for (int i = 0; i < 10; ++i) events.Add("a");
  std::vector<nlohmann::json> said = TakeAll(events);
  ASSERT_EQ(Names(said), (std::vector<std::string>{"a", "a", "a", "a", "events_lost"}));
  EXPECT_EQ(said[4]["events"], 6);
  // Room again: the count goes before what comes after it.
  for (int i = 0; i < 6; ++i) events.Add("b");
  said = TakeAll(events);
  ASSERT_EQ(Names(said), (std::vector<std::string>{"b", "b", "b", "b", "events_lost"}));
  EXPECT_EQ(said[4]["events"], 2);
  // Lines of about 100 bytes, two to a take.
  const nlohmann::ordered_json pad = {{"pad", std::string(70, 'p')}};
  // The take above emptied the queue, so four fit again and the loss stands behind the fourth.
  for (int i = 0; i < 5; ++i) events.Add("c", pad);  // the fifth lost
  char buffer[ServerEvents::kMinTakeBytes];
  int32_t length = 0;
  // Takes two of the four lines and leaves two with the loss behind them, hence S_OK. It also
  // frees the room that "d" needs below.
  ASSERT_EQ(events.Take(buffer, sizeof buffer, &length), S_OK);
  // Uses TakeEventLines only as a parser: the lambda hands it the bytes already taken, and S_FALSE
  // ends its loop after one round.
  EXPECT_EQ(Names(TakeEventLines([&](char* b, int32_t, int32_t* l) {
              std::memcpy(b, buffer, static_cast<size_t>(length));
              *l = length;
              return S_FALSE;
            })),
            (std::vector<std::string>{"c", "c"}));
  // Added after the loss, so the count must come out between the remaining "c" lines and this one,
  // though it was still waiting when "d" came.
  events.Add("d");
  said = TakeAll(events);
  ASSERT_EQ(Names(said), (std::vector<std::string>{"c", "c", "events_lost", "d"}));
  EXPECT_EQ(said[2]["events"], 1);
  // A line longer than the buffer.
  events.Add("e", {{"long", std::string(400, 'x')}});
  events.Add("f");
  // The line of more than 400 bytes can never fit the 256 bytes given here. It turns into a loss
  // of one, so that it does not block "f" behind it.
  said = TakeAll(events, ServerEvents::kMinTakeBytes);
  ASSERT_EQ(Names(said), (std::vector<std::string>{"events_lost", "f"}));
  EXPECT_EQ(said[0]["events"], 1);
}

TEST(ServerEvents, ALineSaidIsOnTheDebugOutputAsItStandsAndItsTextInTheEvent) {
  FakeClock clock;
  ServerEvents events(clock);
  testing::internal::CaptureStderr();
  // A lone 0xff byte is not valid UTF-8. It goes to stderr unchanged, while the event's text gets
  // the three bytes of U+FFFD in its place and loses the trailing newline.
  events.Say("source_error", {{"position", 1}, {"message", "gone"}}, "gstserver: \"\xff\": gone\n");
  events.Message("gstserver: no configuration file; no devices\n");
  // Without a second argument the event has no "position" at all, rather than a default one; the
  // next call passes 2.
  events.Message(FormatLine("gstserver: \"%s\": %d\n", "Cam", 7), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "gstserver: \"\xff\": gone\ngstserver: no configuration file; no devices\n"
            "gstserver: \"Cam\": 7\n");
  const std::vector<nlohmann::json> said = TakeAll(events);
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0]["event"], "source_error");
  EXPECT_EQ(said[0]["position"], 1);
  // Not UTF-8: replaced, so that the line stays JSON.
  EXPECT_EQ(said[0]["text"], "gstserver: \"\xef\xbf\xbd\": gone");
  EXPECT_EQ(said[1]["event"], "message");
  EXPECT_FALSE(said[1].contains("position"));
  EXPECT_EQ(said[1]["text"], "gstserver: no configuration file; no devices");
  EXPECT_EQ(said[2]["position"], 2);
  EXPECT_EQ(said[2]["text"], "gstserver: \"Cam\": 7");
}

TEST(ServerEvents, ManyWritersAndAReaderBesideThemLoseNothingAndKeepEachWritersOrder) {
  constexpr int kWriters = 4;
  constexpr int kEach = 2000;
  // Room for all 8000 events, so nothing is lost for want of places even if the reader does not
  // run until the writers are through.
  ServerEvents events(SystemClock(), kWriters * kEach, size_t{64} << 20);
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it; the rest is by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) events.Add("n", {{"w", w}, {"i", i}});
      // Counted after the writer's last Add, so once the reader sees 4, all the events have been
      // added.
      ++done;
    });
  }
  std::vector<nlohmann::json> said;
  while (done < kWriters) {
    for (nlohmann::json& event : TakeAll(events, 1000)) said.push_back(std::move(event));
  }
  for (std::thread& writer : writers) writer.join();
  // Events may have come between the reader's last take and the last writer's end; this take
  // fetches them.
  for (nlohmann::json& event : TakeAll(events, 1000)) said.push_back(std::move(event));
  ASSERT_EQ(said.size(), size_t{kWriters * kEach});
  // The writers may interleave in any way, so each has its own expected number. Together with the
  // total of 8000, this rules out lost, doubled and reordered events.
  std::vector<int> next(kWriters, 0);
  for (const nlohmann::json& event : said) {
    const int w = event["w"];
    EXPECT_EQ(event["i"], next[static_cast<size_t>(w)]++);
  }
}

// What the numbering released, as a frame source hands it over.
NumberingOutput Released(std::vector<NumberedFrame> frames, std::vector<NumberedLoss> losses = {},
                         std::vector<std::string> notes = {}) {
  NumberingOutput output;
  output.frames = std::move(frames);
  output.losses = std::move(losses);
  output.notes = std::move(notes);
  return output;
}

constexpr int64_t kMs = 1'000'000;

TEST(FrameSourceEvents, AGapIsTheHostsWhenTheKernelDroppedDatagramsWithinIt) {
  // Frames 11, 12 and 13 are missing in each case, between the arrivals at 400 and 560 ms. A drop
  // at 420 ms falls within the gap, those at 380 and 600 ms outside it.
  struct Case {
    const char* name;
    std::vector<NumberedLoss> losses;  // what the numbering named, after frame 10
    int64_t dropAtMs;                  // datagrams dropped between 20 ms before it and it; <0 none
    std::vector<std::string> causes;   // of the frames_lost said, in order
    std::vector<int64_t> frames;
    bool namedAhead = false;  // the losses come in a release of their own
  };
  // A drop turns a network loss into the host's and names missing frames that the numbering did
  // not, but leaves a sender's loss alone. With one of the three frames named, the other two
  // become a second event. Unnamed frames without a drop give no event.
  const Case cases[] = {
      {"the wire's loss", {{10, 3, LossCause::kNetwork}}, -1, {"network"}, {3}},
      {"the kernel's drops", {{10, 3, LossCause::kNetwork}}, 420, {"host"}, {3}},
      {"the kernel's drops, unnamed", {}, 420, {"host"}, {3}},
      {"the sender's gap stays the sender's", {{10, 3, LossCause::kSender}}, 420, {"sender"}, {3}},
      {"part named, the rest the kernel's",
       {{10, 1, LossCause::kNetwork}},
       420,
       {"host", "host"},
       {1, 2}},
      {"unnamed without drops: the logger's unknown", {}, -1, {}, {}},
      {"drops before the gap", {{10, 3, LossCause::kNetwork}}, 380, {"network"}, {3}},
      {"drops after the gap", {{10, 3, LossCause::kNetwork}}, 600, {"network"}, {3}},
      {"named before the frame after the gap came",
       {{10, 3, LossCause::kNetwork}},
       420,
       {"host"},
       {3},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ServerEvents events(clock);
    FrameSourceEvents source(events, 2, "Cam", 0);
    // Frame 10 came at 400 ms, frame 14 at 560 ms.
    source.Datagram(300 * kMs, 0);
    source.Numbered(Released({{9, 360 * kMs}, {10, 400 * kMs}}), 400 * kMs);
    if (c.dropAtMs >= 0) {
      // The count is 0 here and 40 at the next datagram, which places the drops in the 20 ms
      // between. Frame 10 has already been handed over, so for the case at 380 ms the times must
      // decide, not the order of the calls.
      source.Datagram((c.dropAtMs - 20) * kMs, 0);
      source.Datagram(c.dropAtMs * kMs, 40);
    }
    if (c.namedAhead) {
      // The loss is named at 500 ms, before frame 14 closes the gap. It must still be said once,
      // as the host's, and not again when the frame comes.
      source.Numbered(Released({}, c.losses), 500 * kMs);
      source.Numbered(Released({{14, 560 * kMs}, {15, 600 * kMs}}), 600 * kMs);
    } else {
      source.Numbered(Released({{14, 560 * kMs}, {15, 600 * kMs}}, c.losses), 600 * kMs);
    }
    const std::vector<nlohmann::json> lost = EventsNamed(TakeAll(events), "frames_lost");
    ASSERT_EQ(lost.size(), c.causes.size());
    for (size_t i = 0; i < lost.size(); ++i) {
      EXPECT_EQ(lost[i]["position"], 2);
      EXPECT_EQ(lost[i]["cause"], c.causes[i]);
      EXPECT_EQ(lost[i]["frames"], c.frames[i]);
    }
    if (!lost.empty()) {
      EXPECT_EQ(lost[0]["after_frame"], 10);
    }
  }
}

TEST(FrameSourceEvents, DropsAreSaidAtOnceThenAtMostEverySecond) {
  FakeClock clock;
  ServerEvents events(clock);
  FrameSourceEvents source(events, 0, "Cam", 0);
  // The second argument is the socket's total so far. Said are 100 at 20 ms, then 160 - 100 = 60
  // at the tick at 1100 ms, and 165 - 160 = 5 at 2300 ms, more than a second after that.
  source.Datagram(0, 0);
  source.Datagram(10 * kMs, 0);
  source.Datagram(20 * kMs, 100);  // said at once
  source.Datagram(30 * kMs, 150);  // within the second: kept
  source.Datagram(40 * kMs, 160);
  source.Tick(500 * kMs);            // still within it
  source.Tick(1100 * kMs);           // said
  source.Tick(2200 * kMs);           // nothing new
  source.Datagram(2300 * kMs, 165);  // said at once again
  // A total below the last one, 5 after 165, means a new count, so all 5 are new. They come within
  // a second of the last event and wait for the tick at 3400 ms.
  source.Datagram(2400 * kMs, 5);    // a new socket counts from 0
  source.Tick(3400 * kMs);
  std::vector<int64_t> said;
  for (const nlohmann::json& event : EventsNamed(TakeAll(events), "receive_overflow")) {
    EXPECT_EQ(event["position"], 0);
    said.push_back(event["datagrams"]);
  }
  EXPECT_EQ(said, (std::vector<int64_t>{100, 60, 5, 5}));
}

TEST(FrameSourceEvents, SilenceFailureAndResumptionAreSaidOnceEach) {
  FakeClock clock;
  ServerEvents events(clock);
  FrameSourceEvents source(events, 1, "Cam", 0);
  testing::internal::CaptureStderr();
  source.Tick(900 * kMs);
  // The silence limit lies between 900 and 1100 ms after the start or the last frame. Further
  // ticks in the same silence add nothing.
  source.Tick(1100 * kMs);  // no frame since the start
  source.Tick(1200 * kMs);
  source.Failed("Could not open", "udpsrc0");
  // No frame came since the first failure, so this one is neither printed nor queued, although its
  // message differs.
  source.Failed("Could not open again");  // the same failure
  source.Numbered(Released({{1, 1500 * kMs}}), 1500 * kMs);
  source.Tick(2400 * kMs);
  source.Tick(2600 * kMs);
  // This resumption ends a mere silence, so it has no text and prints nothing. The one at 1500 ms
  // followed a failure and has a line on stderr to match the failure's.
  source.Numbered(Released({{2, 2700 * kMs}}), 2700 * kMs);
  source.PipelineStarted();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "gstserver: \"Cam\": Could not open\ngstserver: \"Cam\": delivering again\n");
  const std::vector<nlohmann::json> said = TakeAll(events);
  EXPECT_EQ(Names(said),
            (std::vector<std::string>{"source_silent", "source_error", "source_resumed",
                                      "source_silent", "source_resumed", "numbering_restart"}));
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(said[1]["message"], "Could not open");
  EXPECT_EQ(said[1]["element"], "udpsrc0");
  EXPECT_EQ(said[1]["text"], "gstserver: \"Cam\": Could not open");
  EXPECT_EQ(said[2]["text"], "gstserver: \"Cam\": delivering again");
  EXPECT_FALSE(said[4].contains("text"));
  EXPECT_EQ(said[5]["reason"], "pipeline");
  for (const nlohmann::json& event : said) EXPECT_EQ(event["position"], 1);
}

// One packet a frame, its marker set: what FrameNumbering reads of RTP.
BufferFacts RtpFrame(int64_t k, int64_t periodMs, uint32_t ssrc) {
  BufferFacts facts;
  facts.arrivalNs = k * periodMs * kMs;
  facts.rtp = true;
  facts.marker = true;
  facts.startsFrame = true;
  // 90 ticks a millisecond, the 90 kHz RTP video clock: frame 1 at 40 ms has 3600. The casts wrap
  // as the RTP fields do, though the frames used here stay far below that.
  facts.rtpTime = static_cast<uint32_t>(k * periodMs * 90);
  facts.sequence = static_cast<uint16_t>(k);
  facts.ssrc = ssrc;
  return facts;
}

TEST(FrameSourceEvents, TheNumberingsNotesAreTypedEventsWithTheirLines) {
  FakeClock clock;
  ServerEvents events(clock);
  FrameSourceEvents source(events, 0, "Cam", 0);
  testing::internal::CaptureStderr();
  // Notes as the numbering words them: a stream of 25 fps said to be 30,
  // then a new RTP source.
  FrameNumbering numbering;
  numbering.BeginSession(FrameRate{30, 1});
  NumberingOutput output;
  // Shared by both loops, so times and sequence numbers run on across the change of source and the
  // SSRC alone can cause the first restart.
  int64_t k = 0;
  for (; k < 300; ++k) {
    numbering.Feed(RtpFrame(k, 40, 0x1234), &output);
    source.Numbered(output, k * 40 * kMs);
    // The same output serves each frame, so it is emptied once handed over; nothing released
    // earlier can then be said twice.
    output.Clear();
  }
  for (; k < 310; ++k) {
    numbering.Feed(RtpFrame(k, 40, 0x5678), &output);
    source.Numbered(output, k * 40 * kMs);
    output.Clear();
  }
  // The source tells notes apart by their wording: the two known sentences become restarts with a
  // reason, and an unknown one is passed on as a plain "message". A change of wording in the
  // numbering must be matched there.
  source.Numbered(Released({}, {},
                           {"the stream's time moved back against the arrival times: a new "
                            "numbering session",
                            "the stream's time jumped ahead of the arrival times: a new "
                            "numbering session",
                            "something else"}),
                  k * 40 * kMs);
  // Ends the capture begun above; the lines are checked through the events' texts instead.
  testing::internal::GetCapturedStderr();
  const std::vector<nlohmann::json> said = TakeAll(events);
  const std::vector<nlohmann::json> rate = EventsNamed(said, "rate_mismatch");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0]["nominal_fps"], 30.0);
  EXPECT_NEAR(rate[0]["measured_fps"].get<double>(), 25.0, 0.001);
  EXPECT_EQ(
      rate[0]["text"],
      "gstserver: \"Cam\": the stream's frame rate is 25.000 fps, not the nominal 30.000 fps");
  std::vector<std::string> reasons;
  for (const nlohmann::json& restart : EventsNamed(said, "numbering_restart")) {
    reasons.push_back(restart["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"ssrc", "time_back", "time_ahead"}));
  const std::vector<nlohmann::json> messages = EventsNamed(said, "message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "gstserver: \"Cam\": something else");
  EXPECT_EQ(messages[0]["position"], 0);
}

TEST(FrameSourceEvents, AReceiveBufferCutShortIsSaidOnceNamingTheLimit) {
  FakeClock clock;
  ServerEvents events(clock);
  FrameSourceEvents source(events, 3, "Cam", 0);
  testing::internal::CaptureStderr();
  // Granted in full, so nothing is said. The second call falls short and is said; the third falls
  // short of a larger request but stays quiet.
  source.ReceiveBuffer(8'000'000, 8'000'000);
  source.ReceiveBuffer(8'000'000, 4'194'304);
  source.ReceiveBuffer(9'000'000, 4'194'304);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<nlohmann::json> said = TakeAll(events);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["event"], "receive_buffer");
  EXPECT_EQ(said[0]["position"], 3);
  EXPECT_EQ(said[0]["asked_bytes"], 8'000'000);
  EXPECT_EQ(said[0]["granted_bytes"], 4'194'304);
  EXPECT_EQ(said[0]["text"].get<std::string>() + "\n", err);
  EXPECT_EQ(err,
            "gstserver: \"Cam\": the kernel granted a receive buffer of 4194304 bytes, not the "
            "8000000 asked for 2 s of the stream: datagrams beyond it are lost while the server "
            "stalls; raise net.core.rmem_max to 8000000 or more\n");
}

TEST(ReceiveBufferSizer, AsksForTwoSecondsOfTheFirstSecondWithTheKernelsBookkeeping) {
  struct Case {
    const char* name;
    int64_t datagramBytes;
    int64_t perSecond;
    int64_t asked;
  };
  // Two seconds of datagrams, each with 512 bytes on top: 2 * 1912 * 2000 = 7,648,000 bytes for
  // the first case. The trickle would come to 2 * 1512 * 25 = 75,600, so the floor applies.
  const Case cases[] = {
      {"320x240 raw at 25 fps", 1400, 2000, 2 * (1400 + 512) * 2000},
      {"small datagrams", 100, 10000, 2 * (100 + 512) * 10000},
      {"a trickle: the floor", 1000, 25, ReceiveBufferSizer::kFloorBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBufferSizer sizer;
    int64_t asked = 0;
    const int64_t stepNs = 1'000'000'000 / c.perSecond;
    int64_t said = 0;
    // Feeds two full seconds, to show that the sizer answers at the end of the first and not
    // again. Times start at 5000 ns, so the second must run from the first datagram and not from
    // zero.
    for (int64_t i = 0; i <= 2 * c.perSecond; ++i) {
      if (sizer.Add(5'000 + i * stepNs, c.datagramBytes, &asked)) {
        ++said;
        // Once its first second is complete.
        EXPECT_EQ(i, c.perSecond);
      }
    }
    EXPECT_EQ(said, 1);
    // The last datagram of the second is one more than a second's worth.
    EXPECT_NEAR(static_cast<double>(asked), static_cast<double>(c.asked),
                static_cast<double>(c.asked) / static_cast<double>(c.perSecond) + 1);
  }
}

// A real socket that nobody reads while datagrams come: the kernel's count
// comes with the datagrams read after the drops.
TEST(UdpReceive, TheKernelsDropCountComesWithTheDatagramsAfterTheDrops) {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  // Bound to port 0, the socket got a free port from the kernel; this reads it back into the
  // address that the sender uses below.
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Must come before the first datagram, since the kernel attaches the count only on a socket that
  // asked for it.
  ASSERT_TRUE(EnableDropCount(receiver));
  const int64_t granted = SetReceiveBufferBytes(receiver, 16384);
  EXPECT_GE(granted, 16384);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  constexpr int kSent = 200;
  const std::vector<char> payload(1400, 'x');
  for (int i = 0; i < kSent; ++i) {
    // Sending succeeds even when the receiver's buffer is full: UDP drops the datagram at the
    // receiver without telling the sender. The 200 payloads are 280,000 bytes against the 16,384
    // asked for.
    ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(payload.size()));
  }
  // Room again, and one more datagram: it carries the count.
  int received = 0;
  int64_t drops = 0;
  bool last = false;
  // Reads until the socket is empty, sends one more datagram into the free room, and reads until
  // it is empty again. The datagrams queued before the drops cannot carry the final count.
  while (true) {
    char data[2048];
    alignas(cmsghdr) char control[256];
    iovec vector{data, sizeof data};
    // Built anew for each read, because recvmsg overwrites the control length with what it filled
    // in.
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(receiver, &message, MSG_DONTWAIT) < 0) {
      if (last) break;
      last = true;
      ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof address),
                static_cast<ssize_t>(payload.size()));
      continue;
    }
    ++received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      int64_t count = 0;
      // cmsg_len includes the header, so its size comes off to leave the bytes of data.
      const size_t bytes = c->cmsg_len - CMSG_LEN(0);
      if (DecodeDropCount(c->cmsg_level, c->cmsg_type, CMSG_DATA(c), bytes, &count)) {
        // The count is a running total, so the latest replaces the one before and is not added to
        // it.
        drops = count;
      }
    }
  }
  close(sender);
  close(receiver);
  EXPECT_LT(received, kSent);
  // 201 datagrams were sent with the extra one, and each was either read or dropped: with 8 read,
  // the count must be 193.
  EXPECT_EQ(drops, kSent + 1 - received);
  int64_t count = 0;
  const uint32_t four = 4;
  // Another message type is refused even at the right size, and so is the right type with 2 bytes,
  // too few for the 32-bit count.
  EXPECT_FALSE(DecodeDropCount(SOL_SOCKET, SO_TIMESTAMPNS, &four, sizeof four, &count));
  EXPECT_FALSE(DecodeDropCount(SOL_SOCKET, SO_RXQ_OVFL, &four, 2, &count));
}

}  // namespace
