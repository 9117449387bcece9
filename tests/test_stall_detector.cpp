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

}  // namespace
