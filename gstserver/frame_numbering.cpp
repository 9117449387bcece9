#include "gstserver/frame_numbering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kLeastWindowNs = 50'000'000;
// B-frames are looked for at most this far (and 8 periods) behind.
constexpr int64_t kMostDepthNs = 500'000'000;
constexpr int64_t kLeastLatenessNs = 250'000'000;
// Frames later than max(this, 3/4 period) at the sender's pace for the
// lateness limit show that the stream's time moved back.
constexpr int64_t kLeastShiftNs = 20'000'000;
constexpr int64_t kBucketNs = 1'000'000'000;
constexpr double kMostSkew = 0.006;
constexpr double kRateTolerance = 0.005;
constexpr int64_t kRateWindowNs = 10'000'000'000;
constexpr int64_t kSilenceNs = 1'000'000'000;
constexpr int64_t kOffsetJumpNs = 10'000'000'000;
// The period is settled on this many frames, or on what came in this time.
constexpr size_t kSettleFrames = 4;
constexpr int64_t kSettleNs = 1'000'000'000;
constexpr size_t kMostHolding = 64;
// Frames held beyond the reordering depth seen: a deeper reorder later in
// the session (a longer group of B-frames) still finds its place.
constexpr size_t kSpareFrames = 2;
constexpr int kMostReorder = 16;
// A stream is quiet once no buffer came through ticks no further apart
// than kTickGapNs for kLeastQuietNs (or as long as a frame may come late);
// ticks further apart mean the server itself did not run, and the socket
// may hold what it has not read yet.
constexpr int64_t kLeastQuietNs = 500'000'000;
constexpr int64_t kTickGapNs = 300'000'000;
constexpr size_t kMostLosses = 64;
// Release's bound meaning: frames beyond the reordering depth only.
constexpr int64_t kByDepth = std::numeric_limits<int64_t>::min();
constexpr size_t kMostLateRun = 512;
// A sequence number this far from the last is the sender numbering anew.
constexpr int64_t kSequenceJump = 3000;
// ... or this far behind the next one due: a packet that late is past its
// window anyway; two such in a row are the sender numbering anew.
constexpr int64_t kMisorder = 100;

// a / b rounded half away from zero, b > 0.
int64_t RoundDiv(__int128 a, __int128 b) {
  return static_cast<int64_t>(a >= 0 ? (2 * a + b) / (2 * b) : -((-2 * a + b) / (2 * b)));
}

std::string Format(const char* format, double a, double b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

FrameNumbering::FrameNumbering() {
  lateRun.reserve(64);
  holding.reserve(kMostHolding + 1);
  losses.reserve(kMostLosses);
}

void FrameNumbering::BeginSession(FrameRate sessionRate) {
  rate = sessionRate;
  haveSsrc = false;
  haveSequence = false;
  if (held > 0) {
    for (Slot& slot : slots) slot.sequence = -1;
    held = 0;
  }
  blockedAt = -1;
  haveTicks = false;
  inFrame = false;
  missing = 0;
  markersUsed = false;
  joined = true;
  ResetClock();
  sessionOpen = true;
  holding.clear();
  periodSettled = false;
  settleSinceNs = -1;
  haveReleased = false;
  haveOffset = false;
  silentSinceNs = -1;
  holePending = false;  // what a new pipeline missed is not known
  packetsRenewed = true;
}

void FrameNumbering::OwnStall(int64_t startNs, int64_t endNs) {
  if (!haveStall || startNs != stallStartNs) backlogEndNs = endNs;
  haveStall = true;
  stallStartNs = startNs;
  stallEndNs = endNs;
}

int64_t FrameNumbering::PeriodNs() const { return kSecondNs * rate.den / rate.num; }

int64_t FrameNumbering::ReorderWindowNs() const { return std::max(kLeastWindowNs, 3 * PeriodNs()); }

size_t FrameNumbering::HeldFrames() const {
  // Frames come in presentation order unless the stream has B-frames.
  return reorderFrames > 0 ? std::min(kMostHolding, reorderFrames + kSpareFrames) : 0;
}

// A B-frame comes up to the depth plus one period after the frame ahead of
// it in presentation time that came first.
int64_t FrameNumbering::ReorderNs() const { return depthNs > 0 ? depthNs + PeriodNs() : 0; }

int64_t FrameNumbering::ShiftNs() const {
  // PTS made by a demultiplexer or a jitter buffer wander more than RTP time.
  if (ptsTime) return LatenessNs() + ReorderNs();
  return std::max(kLeastShiftNs, 3 * PeriodNs() / 4) + ReorderNs();
}

int64_t FrameNumbering::LatenessNs() const { return std::max(kLeastLatenessNs, 3 * PeriodNs()); }

int64_t FrameNumbering::FramesIn(int64_t ns) const {
  return RoundDiv(static_cast<__int128>(ns) * rate.num,
                  static_cast<__int128>(rate.den) * kSecondNs);
}

void FrameNumbering::Feed(const BufferFacts& facts, NumberingOutput* out) {
  fedSinceTick = true;
  if (facts.rtp) {
    if (facts.clockRate <= 0) return;
    clockRate = facts.clockRate;
    ptsTime = false;
    AddPacket(facts, out);
  } else if (facts.hasOffset) {
    NumberOffset(facts, out);
  } else if (facts.hasPts) {
    clockRate = static_cast<int32_t>(kSecondNs);
    ptsTime = true;
    AddFrame(Frame{facts.ptsNs, facts.arrivalNs, true}, out);
  } else {
    return;
  }
  if (!holding.empty()) Release(facts.arrivalNs, kByDepth, out);
  NoteSilence(facts.arrivalNs, out);
}

void FrameNumbering::Tick(int64_t nowNs, NumberingOutput* out) {
  // The clock here runs ahead of buffers not yet read (the server stalled,
  // or is loaded): a decision taken on it that the next buffer could
  // contradict would depend on when the buffers were read.
  if (fedSinceTick || lastTickNs < 0 || nowNs - lastTickNs > kTickGapNs) quietSinceNs = nowNs;
  fedSinceTick = false;
  lastTickNs = nowNs;
  if (nowNs - quietSinceNs < std::max(kLeastQuietNs, ReorderWindowNs() + ReorderNs())) return;
  if (held > 0) Drain(nowNs, next, out);
  if (!lateRun.empty() && nowNs - lateRun.back().arrivalNs > ReorderWindowNs()) EndRun(out);
  // Nothing more is coming that could go before the frames held, but for
  // the rest of a frame begun.
  if (held == 0 && lateRun.empty()) {
    Release(nowNs, inFrame ? current.ticks : std::numeric_limits<int64_t>::max(), out);
  }
}

void FrameNumbering::Flush(NumberingOutput* out) {
  ResetPackets(out);
  EndRun(out);
  Release(0, std::numeric_limits<int64_t>::max(), out);
}

void FrameNumbering::NumberOffset(const BufferFacts& facts, NumberingOutput* out) {
  const int64_t raw = static_cast<int64_t>(facts.offset);
  const bool jumped = haveOffset && !sessionOpen &&
                      std::abs(raw - lastOffset - FramesIn(facts.arrivalNs - lastOffsetArrivalNs)) >
                          FramesIn(kOffsetJumpNs);
  if (sessionOpen || jumped) {
    offsetShift = delivered ? FirstOfSession(facts.arrivalNs, facts.arrivalNs - lastArrivalNs,
                                             static_cast<double>(PeriodNs()), out) -
                                  raw
                            : 0;
    haveDue = false;
    sessionOpen = false;
  }
  haveOffset = true;
  lastOffset = raw;
  lastOffsetArrivalNs = facts.arrivalNs;
  silentSinceNs = facts.arrivalNs;
  silenceNoted = false;
  lostSinceFrame = 0;
  // The offset is the stream's own count: what it skipped cannot be told
  // apart (the driver's or the device's), unless the server stalled.
  Deliver(raw + offsetShift, 0, facts.arrivalNs, Gap{}, out);
}

int64_t FrameNumbering::FirstOfSession(int64_t arrivalNs, int64_t gapNs, double periodNs,
                                       NumberingOutput* out) {
  if (haveStall && stallEndNs >= lastArrivalNs && stallStartNs <= arrivalNs) {
    out->notes.push_back(
        "the server itself stalled while the stream restarted: the frames due in between are "
        "not known and not counted");
    return lastFrame + 1;
  }
  return lastFrame + std::max<int64_t>(1, std::llround(static_cast<double>(gapNs) / periodNs));
}

int64_t FrameNumbering::StreamNs(int64_t ticks) const {
  return RoundDiv(static_cast<__int128>(ticks) * kSecondNs, clockRate);
}

int64_t FrameNumbering::ExpectedLeadNs(int64_t atNs) const {
  return anchorLeadNs + std::llround(skew * static_cast<double>(atNs - anchorNs));
}

int64_t FrameNumbering::TypicalLeadNs() const {
  std::array<int64_t, kLeads> sorted;
  const int n = static_cast<int>(std::min<int64_t>(leadCount, kLeads));
  std::copy(leads.begin(), leads.begin() + n, sorted.begin());
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  return sorted[n / 2];
}

// Packets -----------------------------------------------------------------

void FrameNumbering::AddPacket(const BufferFacts& facts, NumberingOutput* out) {
  if (haveSsrc && facts.ssrc != ssrc) {
    ResetPackets(out);
    char why[64];
    std::snprintf(why, sizeof why, "a new RTP source (SSRC %08x)", facts.ssrc);
    BreakSession(facts.arrivalNs, why, out);
  }
  if (haveSequence) {
    const int64_t sequence =
        highest + static_cast<int16_t>(facts.sequence - static_cast<uint16_t>(highest));
    if (sequence > highest + kSequenceJump || sequence < next - kMisorder) {
      if (!haveProbe || facts.sequence != static_cast<uint16_t>(probe.sequence + 1)) {
        probe = facts;  // a stray packet, or the first of a sender numbering anew
        haveProbe = true;
        return;
      }
      haveProbe = false;
      ResetPackets(out);
      const BufferFacts first = probe;
      AddPacket(first, out);
    }
  }
  haveProbe = false;
  haveSsrc = true;
  ssrc = facts.ssrc;
  const int64_t ticks =
      haveTicks ? lastTicks + static_cast<int32_t>(facts.rtpTime - static_cast<uint32_t>(lastTicks))
                : static_cast<int64_t>(facts.rtpTime);
  haveTicks = true;
  lastTicks = ticks;

  if (!haveSequence) {
    haveSequence = true;
    highest = next = facts.sequence;
  }
  const int64_t sequence =
      highest + static_cast<int16_t>(facts.sequence - static_cast<uint16_t>(highest));
  if (sequence < next) return;  // taken already, or later than its window
  if (sequence - next >= kSlots) Drain(facts.arrivalNs, sequence - kSlots + 1, out);
  Slot& slot = slots[sequence & (kSlots - 1)];
  if (slot.sequence == sequence) return;  // a duplicate
  slot = Slot{sequence, ticks, facts.arrivalNs, facts.marker, facts.startsFrame};
  ++held;
  highest = std::max(highest, sequence);
  Drain(facts.arrivalNs, next, out);
}

// Takes packets in order; a missing one once the first packet after it has
// waited for the reordering window, or at once when it is before forceBefore.
void FrameNumbering::Drain(int64_t nowNs, int64_t forceBefore, NumberingOutput* out) {
  while (held > 0) {
    Slot& slot = slots[next & (kSlots - 1)];
    if (slot.sequence == next) {
      const Slot packet = slot;
      slot.sequence = -1;
      --held;
      ++next;
      TakePacket(packet, out);
      continue;
    }
    if (next >= forceBefore) {
      if (blockedAt != next) {
        blockedAt = next;
        int64_t after = next + 1;
        while (slots[after & (kSlots - 1)].sequence != after) ++after;
        blockedSinceNs = slots[after & (kSlots - 1)].arrivalNs;
      }
      if (nowNs - blockedSinceNs < ReorderWindowNs()) break;
    }
    TakeHole(blockedAt == next ? blockedSinceNs : nowNs);
    ++next;
  }
  if (held == 0 && next < forceBefore && forceBefore != std::numeric_limits<int64_t>::max()) {
    TakeHole(nowNs);
    missing += forceBefore - next - 1;
    next = forceBefore;
  }
}

void FrameNumbering::TakeHole(int64_t untilNs) {
  ++missing;
  // The kernel drops what a stalled server does not read: packets missing
  // around a stall are the host's.
  holeCause = InStall(lastTakenNs, untilNs) ? LossCause::kHost : LossCause::kNetwork;
  holePending = true;
  holeReleasesLeft = 2 * static_cast<int>(HeldFrames()) + 4;
  if (inFrame) {
    current.complete = false;
    current.lostAs = holeCause;
  }
}

bool FrameNumbering::InStall(int64_t fromNs, int64_t toNs) const {
  return haveStall && fromNs <= std::max(stallEndNs, backlogEndNs) && toNs >= stallStartNs;
}

void FrameNumbering::Lost(const Frame& frame, LossCause cause) {
  if (losses.size() >= kMostLosses) losses.erase(losses.begin());
  losses.push_back(Loss{frame.ticks, cause});
}

void FrameNumbering::TakePacket(const Slot& packet, NumberingOutput* out) {
  lastTakenNs = packet.arrivalNs;
  bool clean = missing == 0 || packet.startsFrame;
  if (inFrame && packet.ticks != current.ticks) {
    // The frame ended without its marker: complete only if nothing is
    // missing; when markers are in use, one missing packet was its marker.
    inFrame = false;
    AddFrame(current, out);
    if (missing == 1 && markersUsed) {
      clean = true;
      holePending = false;  // the frame's loss accounts for it
    }
  } else if (inFrame && missing > 0) {
    holePending = false;  // within the frame
  }
  const bool first = joined;
  if (joined) clean = packet.startsFrame;  // may have come in mid-frame
  joined = false;
  if (!inFrame) {
    inFrame = true;
    current = Frame{packet.ticks, packet.arrivalNs, clean};
    if (!clean) current.lostAs = first ? LossCause::kUnknown : holeCause;
  } else {
    current.arrivalNs = std::max(current.arrivalNs, packet.arrivalNs);
  }
  missing = 0;
  if (packet.marker) {
    markersUsed = true;
    inFrame = false;
    AddFrame(current, out);
  }
}

void FrameNumbering::ResetPackets(NumberingOutput* out) {
  Drain(0, std::numeric_limits<int64_t>::max(), out);
  if (inFrame) {
    // Cut short by the stream's end or a new numbering: why, none can say.
    inFrame = false;
    current.complete = false;
    current.lostAs = LossCause::kUnknown;
    AddFrame(current, out);
  }
  haveSequence = false;
  missing = 0;
  blockedAt = -1;
  joined = true;
  packetsRenewed = true;
}

// Frames in decode order -------------------------------------------------

void FrameNumbering::AddFrame(const Frame& frame, NumberingOutput* out) {
  if (!frame.complete) {
    ++lostSinceFrame;
    Lost(frame, frame.lostAs);
    return;
  }
  const int64_t streamNs = StreamNs(frame.ticks);
  if (LateByClock(frame, streamNs, out)) return;
  Hold(frame, frame.arrivalNs, out);
}

void FrameNumbering::ResetClock() {
  haveClock = false;
  leadCount = 0;
  depthNs = 0;
  reorderFrames = 0;
  recentCount = 0;
  skew = 0;
  bucketsClosed = 0;
  lateRun.clear();
}

// True when the frame is not on time: late (lost), or held as one of a run
// that may prove the stream's time jumped back.
bool FrameNumbering::LateByClock(const Frame& frame, int64_t streamNs, NumberingOutput* out) {
  const int64_t arrival = frame.arrivalNs;
  const int64_t lead = arrival - streamNs;
  // Frames in decode order (B-frames) come up to the reordering depth
  // after the envelope, which frames ahead in presentation time make.
  if (!haveClock || streamNs >= streamHighNs) {
    streamHighNs = streamNs;
  } else if (streamHighNs - streamNs <= std::min(8 * PeriodNs(), kMostDepthNs)) {
    depthNs = std::max(depthNs, streamHighNs - streamNs);
  }
  if (!haveClock) {
    haveClock = true;
    leads[leadCount++ % kLeads] = lead;
    clockSinceNs = arrival;
    anchorNs = arrival;
    anchorLeadNs = lead;
    open = Bucket{arrival, lead, arrival};
    return false;
  }
  if (arrival - open.startNs >= kBucketNs) CloseBucket(arrival);
  const int64_t expected = ExpectedLeadNs(arrival);
  const int64_t lateness = lead - expected;
  const int64_t limit = LatenessNs() + ReorderNs();
  if (lateness < -limit) {
    if (arrival - clockSinceNs < kBucketNs) {
      // The first frames came late (a start-up backlog): follow the later ones.
      anchorNs = arrival;
      anchorLeadNs = lead;
      open = Bucket{arrival, lead, arrival};
      bucketsClosed = 0;
      return false;
    }
    BreakSession(arrival, "the stream's time jumped ahead of the arrival times", out);
    return LateByClock(frame, streamNs, out);
  }
  // Due while the server stalled, and read with what waited in the socket
  // meanwhile, which takes less than the stall itself did.
  const bool excused = haveStall && arrival - lateness >= stallStartNs - limit &&
                       arrival <= stallEndNs + limit + (stallEndNs - stallStartNs);
  if (lateness <= ShiftNs() || excused) {
    if (lateness > limit) backlogEndNs = std::max(backlogEndNs, arrival);  // lost but for the stall
    EndRun(out);
    if (!excused) leads[leadCount++ % kLeads] = lead;
    if (lateness <= ShiftNs() && lead < open.leastLeadNs) {
      open.leastLeadNs = lead;
      open.atNs = arrival;
    }
    if (lateness < 0) {
      anchorNs = arrival;
      anchorLeadNs = lead;
    }
    return false;
  }
  // Later than jitter: a stalled sender's burst of owed frames, or the
  // stream's time moved back (frames stay late at the sender's pace).
  if (!lateRun.empty()) {
    const int64_t arrivalStep = arrival - lateRun.front().arrivalNs;
    const int64_t streamStep = streamNs - lateRunStreamNs;
    if (std::abs(arrivalStep - streamStep) > std::abs(streamStep) / 4 + 4 * PeriodNs()) {
      EndRun(out);
    }
  }
  if (lateRun.empty()) lateRunStreamNs = streamNs;
  if (lateRun.size() >= kMostLateRun) {
    Lost(lateRun.front(), LossCause::kNetwork);
    lateRun.erase(lateRun.begin());
    ++lostSinceFrame;
  }
  Frame late = frame;
  late.lateNs = lateness;
  lateRun.push_back(late);
  if (lateRun.size() >= 3 && arrival - lateRun.front().arrivalNs >= LatenessNs()) {
    const std::vector<Frame> run = std::move(lateRun);
    lateRun.clear();
    BreakSession(run.front().arrivalNs, "the stream's time moved back against the arrival times",
                 out);
    for (const Frame& again : run) AddFrame(again, out);
  }
  return true;
}

// The run did not last: its frames were late by jitter or a burst, and
// those beyond the lateness limit are lost as a live sink would drop them.
void FrameNumbering::EndRun(NumberingOutput* out) {
  if (lateRun.empty()) return;
  const int64_t limit = LatenessNs() + ReorderNs();
  for (const Frame& frame : lateRun) {
    if (frame.lateNs <= limit) {
      Hold(frame, frame.arrivalNs, out);
    } else {
      ++lostSinceFrame;
      // Late across the server's own stall: the host's doing.
      const bool stalled = InStall(frame.arrivalNs - frame.lateNs, frame.arrivalNs);
      Lost(frame, stalled ? LossCause::kHost : LossCause::kNetwork);
    }
  }
  lateRun.clear();
}

void FrameNumbering::CloseBucket(int64_t nowNs) {
  if (open.leastLeadNs == std::numeric_limits<int64_t>::max()) {
    open.startNs = nowNs;  // no frame on time in it
    return;
  }
  buckets[bucketsClosed % kBuckets] = open;
  ++bucketsClosed;
  const int n = static_cast<int>(std::min<int64_t>(bucketsClosed, kBuckets));
  if (n >= 4) {
    // Theil-Sen: the median of the slopes between bucket minima, which a
    // bucket of late frames cannot pull.
    std::array<double, kBuckets*(kBuckets - 1) / 2> slopes;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        const Bucket& a = buckets[i];
        const Bucket& b = buckets[j];
        if (a.atNs == b.atNs) continue;
        slopes[count++] = static_cast<double>(b.leastLeadNs - a.leastLeadNs) /
                          static_cast<double>(b.atNs - a.atNs);
      }
    }
    if (count > 0) {
      std::nth_element(slopes.begin(), slopes.begin() + count / 2, slopes.begin() + count);
      skew = std::clamp(slopes[count / 2], -kMostSkew, kMostSkew);
    }
  }
  // The envelope through the lowest of the last buckets, at the newest.
  const int64_t at = open.atNs;
  int64_t least = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < n; ++i) {
    const Bucket& b = buckets[i];
    least = std::min<int64_t>(
        least, b.leastLeadNs + std::llround(skew * static_cast<double>(at - b.atNs)));
  }
  anchorNs = at;
  anchorLeadNs = least;
  open = Bucket{nowNs, std::numeric_limits<int64_t>::max(), at};
}

void FrameNumbering::BreakSession(int64_t arrivalNs, const char* why, NumberingOutput* out) {
  Release(arrivalNs, std::numeric_limits<int64_t>::max(), out);
  if (delivered) out->notes.push_back(std::string(why) + ": a new numbering session");
  ResetClock();
  periodSettled = false;
  settleSinceNs = -1;
  haveReleased = false;
}

// Frames in presentation order ---------------------------------------------

void FrameNumbering::Hold(const Frame& frame, int64_t nowNs, NumberingOutput* out) {
  // The reordering depth in frames: how many came before this one in
  // decode order that go after it (within the depth looked for).
  const int64_t mostTicks = RoundDiv(
      static_cast<__int128>(std::min(8 * PeriodNs(), kMostDepthNs)) * clockRate, kSecondNs);
  const int seen = static_cast<int>(std::min<int64_t>(recentCount, kRecent));
  int after = 0;
  for (int i = 0; i < seen; ++i) {
    after += recent[i] > frame.ticks && recent[i] - frame.ticks <= mostTicks;
  }
  reorderFrames = std::max(reorderFrames, static_cast<size_t>(std::min(after, kMostReorder)));
  recent[recentCount++ % kRecent] = frame.ticks;
  if (haveReleased && frame.ticks <= lastReleasedTicks) {
    // Came after its place was given away: further out of order than the
    // stream was so far, which the network did.
    ++lostSinceFrame;
    Lost(frame, LossCause::kNetwork);
    return;
  }
  auto place = holding.end();
  while (place != holding.begin() && (place - 1)->ticks >= frame.ticks) --place;
  if (place != holding.end() && place->ticks == frame.ticks) return;  // a second field
  holding.insert(place, frame);
  if (settleSinceNs < 0) settleSinceNs = frame.arrivalNs;
  silentSinceNs = frame.arrivalNs;
  silenceNoted = false;
  lostSinceFrame = 0;
  Release(nowNs, kByDepth, out);
}

void FrameNumbering::SettlePeriod() {
  periodSettled = true;
  const double nominal = static_cast<double>(clockRate) * static_cast<double>(rate.den) /
                         static_cast<double>(rate.num);
  periodTicks = nominal;
  // The median step of presentation times: a wrong nominal rate shows in
  // it, lost frames (whole multiples) and jitter do not.
  std::array<int64_t, kMostHolding> steps;
  size_t count = 0;
  for (size_t i = 1; i < holding.size(); ++i) {
    steps[count++] = holding[i].ticks - holding[i - 1].ticks;
  }
  if (count < 2) return;
  std::nth_element(steps.begin(), steps.begin() + count / 2, steps.begin() + count);
  const double step = static_cast<double>(steps[count / 2]);
  const double multiple = std::round(step / nominal);
  const double tolerance = kRateTolerance * step + (ptsTime ? 2e-3 * clockRate : 1.0);
  if (multiple < 1 || std::abs(step - multiple * nominal) > tolerance) periodTicks = step;
}

void FrameNumbering::Release(int64_t nowNs, int64_t allBelowTicks, NumberingOutput* out) {
  if (holding.empty()) return;
  if (!periodSettled) {
    if (allBelowTicks == kByDepth && holding.size() < kSettleFrames &&
        nowNs - settleSinceNs < kSettleNs) {
      return;
    }
    SettlePeriod();
  }
  // By count, not by time: which frames come next in decode order is the
  // stream's, when they are read is not.
  const size_t keep = HeldFrames();
  while (!holding.empty() && (holding.front().ticks < allBelowTicks || holding.size() > keep)) {
    const Frame frame = holding.front();
    holding.erase(holding.begin());
    int64_t number = 0;
    Gap gap;
    if (!haveReleased) {
      if (delivered) {
        // The time between the frames on the senders' clocks as recovered,
        // free of the arrival jitter of either.
        const int64_t gapNs = haveDue && leadCount > 0
                                  ? StreamNs(frame.ticks) + TypicalLeadNs() - lastDueNs
                                  : frame.arrivalNs - lastArrivalNs;
        number = FirstOfSession(frame.arrivalNs, gapNs,
                                haveDue ? duePeriodNs : static_cast<double>(PeriodNs()), out);
        // The stream's time jumped while its packets ran on: the frames
        // due meanwhile were not sent.
        if (!ptsTime && !packetsRenewed) gap.rest = LossCause::kSender;
      } else if (!ptsTime) {  // RTP: counted from RTP time 0
        number = RoundDiv(static_cast<__int128>(frame.ticks) * rate.num,
                          static_cast<__int128>(clockRate) * rate.den);
      }
      rateStartNs = frame.arrivalNs;
      rateStartDueNs = DueNs(frame);
      rateStartNumber = number;
      leastStepTicks = 0;
    } else {
      // Step by step, so that a sender's clock off its nominal rate (RTP
      // time a little short or long of a period) adds no error.
      const int64_t step = frame.ticks - lastReleasedTicks;
      const double slots = std::max(1.0, std::round(static_cast<double>(step) / periodTicks));
      if (slots == 1 && std::abs(static_cast<double>(step) - periodTicks) < 0.1 * periodTicks) {
        periodTicks += (static_cast<double>(step) - periodTicks) / 32;
      }
      number = lastReleasedNumber + static_cast<int64_t>(slots);
      if (leastStepTicks == 0 || step < leastStepTicks) leastStepTicks = step;
      CheckRate(frame, number, out);
      gap.inSession = true;
      gap.lowTicks = lastReleasedTicks;
      gap.highTicks = frame.ticks;
      // RTP: what no missing packet explains the sender never sent.
      if (!ptsTime) gap.rest = LossCause::kSender;
    }
    haveReleased = true;
    packetsRenewed = false;
    lastReleasedTicks = frame.ticks;
    lastReleasedNumber = number;
    if (leadCount > 0) {
      haveDue = true;
      lastDueNs = DueNs(frame);
      duePeriodNs = periodTicks * kSecondNs / clockRate;
    }
    Deliver(number, frame.ticks, frame.arrivalNs, gap, out);
  }
}

int64_t FrameNumbering::DueNs(const Frame& frame) const {
  return leadCount > 0 ? StreamNs(frame.ticks) + TypicalLeadNs() : frame.arrivalNs;
}

void FrameNumbering::CheckRate(const Frame& frame, int64_t number, NumberingOutput* out) {
  if (frame.arrivalNs - rateStartNs < kRateWindowNs) return;
  // Measured between the frames' typical arrivals: the jitter of neither
  // counts.
  const int64_t dueNs = DueNs(frame);
  const int64_t spanNs = dueNs - rateStartDueNs;
  double slots = static_cast<double>(number - rateStartNumber);
  const double multiple = std::round(static_cast<double>(leastStepTicks) / periodTicks);
  if (multiple >= 2 && std::abs(static_cast<double>(leastStepTicks) - multiple * periodTicks) <=
                           kRateTolerance * static_cast<double>(leastStepTicks) + 1.0) {
    // For 10 s the stream filled only every n-th place of the period: its
    // rate is lower, and numbering goes on at it.
    periodTicks *= multiple;
    slots /= multiple;
  }
  if (spanNs <= 0) return;
  const double measured = slots / (static_cast<double>(spanNs) / kSecondNs);
  const double nominal = rate.Fps();
  if (!rateNoted && std::abs(measured - nominal) > kRateTolerance * nominal) {
    rateNoted = true;
    out->notes.push_back(
        Format("the stream's frame rate is %.3f fps, not the nominal %.3f fps", measured, nominal));
  }
  rateStartNs = frame.arrivalNs;
  rateStartDueNs = dueNs;
  rateStartNumber = number;
  leastStepTicks = 0;
}

void FrameNumbering::Deliver(int64_t number, int64_t ticks, int64_t arrivalNs, const Gap& gap,
                             NumberingOutput* out) {
  if (delivered && number <= lastFrame) {
    ++lostSinceFrame;
    return;
  }
  if (delivered) Account(number - lastFrame - 1, gap, arrivalNs, out);
  const int64_t at = delivered ? std::max(arrivalNs, lastArrivalNs) : arrivalNs;
  delivered = true;
  lastFrame = number;
  lastArrivalNs = at;
  out->frames.push_back(NumberedFrame{number, at, ticks});
}

void FrameNumbering::Account(int64_t frames, const Gap& gap, int64_t arrivalNs,
                             NumberingOutput* out) {
  std::array<int64_t, kLossCauses> count{};
  // The frames known lost between the two, by their place; those before
  // the earlier one had their place taken.
  size_t kept = 0;
  for (const Loss& loss : losses) {
    if (gap.inSession && loss.ticks >= gap.highTicks) {
      losses[kept++] = loss;
    } else if (frames > 0 && (!gap.inSession || loss.ticks > gap.lowTicks)) {
      ++count[static_cast<int>(loss.cause)];
      --frames;
    }
  }
  losses.resize(kept);
  if (frames > 0 && holePending) {
    // Whole frames in a run of missing packets: how many, only the gap tells.
    count[static_cast<int>(holeCause)] += frames;
    holePending = false;
  } else if (frames > 0) {
    const bool stalled = InStall(lastArrivalNs, arrivalNs);
    count[static_cast<int>(stalled ? LossCause::kHost : gap.rest)] += frames;
  }
  if (holePending && --holeReleasesLeft <= 0) holePending = false;
  for (int cause = 0; cause < kLossCauses; ++cause) {
    if (count[cause] > 0) {
      out->losses.push_back(NumberedLoss{lastFrame, count[cause], static_cast<LossCause>(cause)});
    }
  }
}

void FrameNumbering::NoteSilence(int64_t arrivalNs, NumberingOutput* out) {
  // Silence is counted while buffers come; a quiet stream starts it anew.
  const int64_t quietNs = arrivalNs - lastBufferNs;
  lastBufferNs = arrivalNs;
  if (silentSinceNs < 0 || quietNs > kSilenceNs / 2) {
    silentSinceNs = arrivalNs;
    return;
  }
  if (silenceNoted || arrivalNs - silentSinceNs <= kSilenceNs) return;
  silenceNoted = true;
  char text[160];
  std::snprintf(text, sizeof text,
                "buffers arrive but no frame was numbered for more than 1 s (%lld frames "
                "incomplete or late meanwhile)",
                static_cast<long long>(lostSinceFrame));
  out->notes.push_back(text);
}
