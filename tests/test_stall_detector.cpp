// Tiklo's stalls from its ticks' lateness alone.
#include <gtest/gtest.h>

#include <vector>

#include "logger/stall_detector.h"

namespace {

// Nanoseconds in a millisecond; the detector's interval, stamps and results are all in
// nanoseconds.
constexpr int64_t kMs = 1'000'000;

struct Tick {
  int64_t beginMs;
  int64_t endMs;
};

struct StallCase {
  const char* what;
  std::vector<Tick> ticks;
  std::vector<TickStall> stalls;  // in the order the ticks end them
  // -1 equals no tick index, so Forget is then not called.
  int forgetBefore = -1;      // Forget before this tick
};

TEST(StallDetectorTest, ATickThatBeginsLateEndsOneStall) {
  // A tick is due 20 ms after the previous one ended, and a stall runs from that due time to the
  // actual begin. The tick at 521 was due at 1 + 20 = 21, hence 500 ms; the one at 3042 was due at
  // 543 + 20 = 563, hence 2479 ms. Being 178 ms late (42 to 220) gives none, 200 ms gives one.
  const StallCase cases[] = {
      {"ticks on time", {{0, 1}, {21, 22}, {42, 43}}, {}},
      {"a scheduling delay", {{0, 1}, {21, 22}, {220, 221}}, {}},
      {"just at the threshold", {{0, 1}, {221, 222}}, {{21 * kMs, 200 * kMs}}},
      {"a stall of 0.5 s, seen once",
       {{0, 1}, {21, 22}, {542, 543}, {563, 564}, {584, 585}},
       {{42 * kMs, 500 * kMs}}},
      {"two stalls",
       {{0, 1}, {521, 522}, {542, 543}, {3042, 3043}},
       {{21 * kMs, 500 * kMs}, {563 * kMs, 2479 * kMs}}},
      // The tick's own work (a server call of 5 s) is no stall.
      {"a slow tick", {{0, 5000}, {5020, 5021}}, {}},
      {"none before the first tick", {{9000, 9001}}, {}},
      {"none after Forget", {{0, 1}, {3000, 3001}, {3021, 3022}}, {}, 1},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    StallDetector detector(20 * kMs);
    std::vector<TickStall> seen;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      if (static_cast<int>(i) == c.forgetBefore) detector.Forget();
      if (const auto stall = detector.TickBegan(c.ticks[i].beginMs * kMs)) seen.push_back(*stall);
      detector.TickEnded(c.ticks[i].endMs * kMs);
    }
    // Must stop here on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(seen.size(), c.stalls.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].startNs, c.stalls[i].startNs) << i;
      EXPECT_EQ(seen[i].ns, c.stalls[i].ns) << i;
    }
  }
}

}  // namespace
