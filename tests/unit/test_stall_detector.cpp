#include "devices/stall_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

// One instant fed: a datagram (received, read) or a poll (at).
struct Fed {
  bool poll = false;
  int64_t firstMs = 0;  // the datagram's receive time, or the poll's instant
  int64_t readMs = 0;   // the datagram's read time
};

Fed Datagram(int64_t receivedMs, int64_t readMs) { return {false, receivedMs, readMs}; }
Fed Poll(int64_t atMs) { return {true, atMs, 0}; }

std::vector<Fed> PollsEvery20Ms(int64_t fromMs, int64_t toMs) {
  std::vector<Fed> polls;
  for (int64_t ms = fromMs; ms <= toMs; ms += 20) polls.push_back(Poll(ms));
  return polls;
}

std::vector<Fed> Then(std::vector<Fed> a, const std::vector<Fed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StallDetector, SeesTheProcessNotRunningFromDatagramsAndLatePolls) {
  struct Case {
    const char* what;
    std::vector<Fed> fed;
    bool stalled;
    // When stalled.
    int64_t startMs = 0;
    int64_t endMs = 0;
  };
  const Case cases[] = {
      {"datagrams read in time", {Datagram(0, 1), Datagram(40, 45), Datagram(80, 279)}, false},
      {"a datagram read 200 ms late", {Datagram(0, 1), Datagram(40, 240)}, true, 40, 240},
      {"the backlog after a stall is the same stall",
       {Datagram(40, 540), Datagram(80, 541), Datagram(300, 542), Datagram(500, 543)},
       true,
       40,
       542},
      {"a second socket sees the same stall",
       {Datagram(40, 540), Datagram(20, 541)},
       true,
       20,
       541},
      {"two stalls apart: the latest",
       {Datagram(0, 300), Datagram(1000, 1500), Datagram(100, 301)},
       true,
       1000,
       1500},
      {"polls on their cadence", PollsEvery20Ms(0, 2000), false},
      {"a late poll on a cadence", Then(PollsEvery20Ms(0, 100), PollsEvery20Ms(600, 700)), true,
       100, 600},
      {"a late poll after datagrams read meanwhile: since the last one",
       Then(Then(PollsEvery20Ms(0, 100), {Datagram(300, 301)}), {Poll(600)}), true, 301, 600},
      {"a late poll while datagrams were read in time",
       Then(Then(PollsEvery20Ms(0, 100), {Datagram(200, 201), Datagram(420, 421)}), {Poll(600)}),
       false},
      {"a poller that polls rarely",
       {Poll(0), Poll(2000), Poll(4000), Poll(4500), Poll(9000)},
       false},
      {"a late poll and the backlog's datagrams: one stall",
       Then(Then(PollsEvery20Ms(0, 100), {Poll(3100)}), {Datagram(120, 3101), Datagram(900, 3102)}),
       true, 100, 3102},
      {"instants from several threads a little out of order",
       {Poll(0), Poll(20), Datagram(30, 31), Poll(25), Poll(40)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StallDetector detector;
    for (const Fed& fed : c.fed) {
      if (fed.poll) {
        detector.Polled(fed.firstMs * kMs);
      } else {
        detector.Received(fed.firstMs * kMs, fed.readMs * kMs);
      }
    }
    Stall stall{-1, -1};
    ASSERT_EQ(detector.Last(&stall), c.stalled);
    if (c.stalled) {
      EXPECT_EQ(stall.startNs, c.startMs * kMs);
      EXPECT_EQ(stall.endNs, c.endMs * kMs);
    } else {
      EXPECT_EQ(stall.startNs, -1);
    }
  }
}

// The logger's use: a poll when each tick begins, Ran when it ends with the
// 20 ms to the next; its own work (a slow server call) and its sleep are no
// stall, a stall is seen once, and none is judged across a tick left behind
// (Forget).
TEST(StallDetectorTest, TicksThatBeginLateAreStallsSeenOnce) {
  struct Tick {
    int64_t beginMs;
    int64_t endMs;
  };
  const struct {
    const char* what;
    std::vector<Tick> ticks;
    std::vector<Stall> stalls;  // new ones, in the order ticks find them
    int forgetBefore = -1;
  } cases[] = {
      {"ticks on time", {{0, 1}, {21, 22}, {42, 43}}, {}},
      {"a scheduling delay", {{0, 1}, {21, 22}, {220, 221}}, {}},
      {"a stall of 0.5 s, seen once",
       {{0, 1}, {21, 22}, {542, 543}, {563, 564}, {584, 585}},
       {{42 * kMs, 542 * kMs}}},
      // Apart by more than a stall's length of ticks on time; closer, they
      // would be one.
      {"two stalls",
       {{0, 1}, {21, 22}, {521, 522}, {542, 543}, {563, 564}, {584, 585}, {605, 606},
        {626, 627}, {647, 648}, {668, 669}, {689, 690}, {710, 711}, {731, 732}, {3231, 3232}},
       {{42 * kMs, 521 * kMs}, {752 * kMs, 3231 * kMs}}},
      {"a slow tick", {{0, 1}, {21, 5021}, {5041, 5042}}, {}},
      {"none before the first tick", {{9000, 9001}}, {}},
      {"none across a tick left behind", {{0, 1}, {21, 22}, {3000, 3001}, {3021, 3022}}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StallDetector detector;
    std::vector<Stall> seen;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      if (static_cast<int>(i) == c.forgetBefore) detector.Forget();
      Stall before;
      const bool had = detector.Last(&before);
      detector.Polled(c.ticks[i].beginMs * kMs);
      Stall now;
      if (detector.Last(&now) && !(had && now.startNs <= before.endNs)) seen.push_back(now);
      detector.Ran(c.ticks[i].endMs * kMs, 20 * kMs);
    }
    ASSERT_EQ(seen.size(), c.stalls.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].startNs, c.stalls[i].startNs) << i;
      EXPECT_EQ(seen[i].endNs, c.stalls[i].endNs) << i;
    }
  }
}

}  // namespace
