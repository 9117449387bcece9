// Frame numbers from what a stream says of its buffers, so that a frame the
// stream lost shows as a gap in the numbers and nothing else does. Pure
// arithmetic: the server's sink feeds it the facts of each buffer and stamps
// the frames it releases.
//
// Per buffer, the first that applies:
// - RTP (application/x-rtp): packets are put in sequence-number order within
//   a reordering window of max(50 ms, 3 frame periods) of arrival time;
//   duplicates are ignored and a packet still missing after the window is
//   lost. A frame is the run of packets from the one after the previous
//   frame's end to its own marker packet (or to the last packet before the
//   RTP time changes); it is received when none of them is missing. A packet
//   that its payload shows to begin a frame (BufferFacts::startsFrame)
//   proves that nothing missing before it was this frame's. The frame's RTP
//   time (extended past 32-bit wraps) is its presentation time.
// - A buffer offset counting frames (offset end = offset + 1, as videotestsrc
//   and v4l2src, whose offset is the driver's sequence, set it): the offset
//   is the number, as it stands.
// - A PTS: the presentation time; every buffer is a whole frame.
// Buffers with none of these get no number.
//
// Frames by presentation time (RTP or PTS) then go through:
// - Clock recovery: the sender's clock is followed as a jitter buffer does,
//   as the lower envelope of arrival - presentation time over the last 10 s
//   with its slope (the sender's clock may run off by up to 0.6 %). A frame
//   more than max(250 ms, 3 frame periods) later than that (plus the
//   stream's reordering depth, see below) is late and counts as lost, as a
//   live sink would drop it, unless it was due while the server's own
//   process stalled (OwnStall) and was read with the backlog after it.
// - Jumps of the stream's time: frames later than jitter (max(20 ms, 3/4
//   period); for PTS the lateness limit) that stay so at the sender's pace
//   for 250 ms show that its time moved back (a pause with its clock held,
//   a restart, a base moved back); a frame 250 ms early that it moved ahead.
//   Either starts a new session there.
// - Presentation order: when frames come out of presentation order
//   (B-frames), the reordering depth is counted in frames: how many frames
//   came before one in decode order that go after it (up to 16, within 8
//   periods or 500 ms of presentation time). That many frames plus 2 are
//   held and the lowest released in presentation order as more come; a
//   frame that comes after its place was given away is lost. Counted, not
//   timed: the result depends on the order of the packets, never on when
//   the server read them (a stall or load that bunches or spreads the
//   arrivals). Without B-frames nothing is held.
// - The frame period: the nominal one unless the spacing of the session's
//   first presentation times contradicts it (not a multiple within 0.5 %):
//   then theirs; it follows the spacing seen since. Each frame's number is
//   the last one's plus its step in periods, rounded, so that a clock off
//   its nominal rate adds no error; the first RTP session starts at RTP time
//   / period, other sessions where the last left off (below).
// - The rate check: after every 10 s of a session the frames per second of
//   arrival time are compared with the nominal rate; a difference above
//   0.5 % is said once, with both figures. A stream that filled only every
//   n-th place of the period for those 10 s is numbered at its own rate.
//
// Numbers only rise: a frame not above the last one is not released. A new
// session (BeginSession, an SSRC change, a sender numbering its packets
// anew, a jump of the stream's time) continues from the last frame plus the
// frames due in between: by the time between the two frames on the
// streams' recovered clocks (their typical arrival), or by arrival time
// after BeginSession. When the server itself stalled in between, the
// frames due are not known: one note, and numbering goes on from the last
// frame + 1. A source that delivers buffers but no numbered frame for more
// than 1 s gets one note until it numbers a frame again. Frames held for
// windows go out on the next buffer, or on Tick when the stream went quiet:
// no buffer fed for max(500 ms, the reordering window plus depth) through
// ticks no more than 300 ms apart (ticks further apart show that the server
// itself did not run, so the socket may hold what it has not read yet).
//
// Every number skipped has its causes in NumberingOutput::losses, summing
// to the gap:
// - network: frames with packets missing (incomplete, or whole frames
//   within a run of missing sequence numbers), and frames that came too
//   late: later than the lateness limit or after their place in
//   presentation order was given away. A frame so late came whole, but the
//   delay is the path's (its jitter), as a live sink would drop it.
// - host: the same, where the missing packets or the lateness span the
//   server's own last stall (OwnStall: the kernel drops what a stalled
//   reader leaves); and numbers skipped across such a stall whose cause
//   cannot be told otherwise.
// - sender: RTP numbers that no missing packet explains (sequence numbers
//   contiguous, RTP time skipping 1.5 periods or more), also across a jump
//   of the stream's time while its packets ran on.
// - unknown: across a new pipeline, SSRC or sequence numbering, and for
//   buffer offsets and PTS, which say nothing of packets.
//
// Cost: amortised O(1) per buffer, no allocation once warm (notes aside).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/frame_loss.h"
#include "gstserver/gst_config.h"

struct BufferFacts {
  int64_t arrivalNs = 0;  // monotonic clock, as early as the stream tells it
  bool hasOffset = false;
  uint64_t offset = 0;
  bool hasPts = false;
  int64_t ptsNs = 0;
  bool rtp = false;
  bool marker = false;
  uint32_t rtpTime = 0;
  int32_t clockRate = 90000;
  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  bool startsFrame = false;  // the payload shows that the packet begins a frame
};

struct NumberedFrame {
  int64_t frame = 0;
  int64_t arrivalNs = 0;  // monotonic clock; never below the previous frame's
  // Its presentation time in the stream's ticks: RTP, the RTP time extended
  // past wraps (its low 32 bits the packets'); PTS, ns; 0 for an offset.
  int64_t ticks = 0;
};

// Frames the numbering counted as lost, where they were lost: the gap
// after frame `afterFrame`, of `frames` numbers.
struct NumberedLoss {
  int64_t afterFrame = 0;
  int64_t frames = 0;
  LossCause cause = LossCause::kUnknown;
};

// What one call releases: frames in rising order of number, the losses
// among them, and lines for the debug output. The losses of one gap may be
// several (one per cause); over a run, their frames sum to the numbers
// skipped between the frames released, call after call.
struct NumberingOutput {
  std::vector<NumberedFrame> frames;
  std::vector<NumberedLoss> losses;
  std::vector<std::string> notes;
  void Clear() {
    frames.clear();
    losses.clear();
    notes.clear();
  }
  bool Empty() const { return frames.empty() && losses.empty() && notes.empty(); }
};

class FrameNumbering {
 public:
  FrameNumbering();

  // The next buffer starts a new session of the stream (a new pipeline), at
  // the nominal `rate` (known).
  void BeginSession(FrameRate rate);
  // The server's own process did not run from startNs to endNs (monotonic):
  // frames it made late are not lost.
  void OwnStall(int64_t startNs, int64_t endNs);
  // Feeds one buffer; appends to *out what it releases.
  void Feed(const BufferFacts& facts, NumberingOutput* out);
  // Releases what the windows let go by nowNs when no buffer came since
  // (a stream that went quiet, above); call it a few times a second, at
  // most 300 ms apart.
  void Tick(int64_t nowNs, NumberingOutput* out);
  // Releases every frame held (the stream ended); the packets of an
  // unfinished frame are lost.
  void Flush(NumberingOutput* out);

 private:
  // A frame in presentation time: ticks of clockRate per second.
  struct Frame {
    int64_t ticks = 0;
    int64_t arrivalNs = 0;
    bool complete = true;
    int64_t lateNs = 0;                      // in a late run: how late
    LossCause lostAs = LossCause::kNetwork;  // when incomplete: why
  };
  // A frame known lost, by its presentation time, until a gap in the
  // numbers takes it.
  struct Loss {
    int64_t ticks = 0;
    LossCause cause = LossCause::kNetwork;
  };
  // Where a gap in the numbers lies: between the presentation times of the
  // two frames numbered within a session, or across sessions; and the cause
  // of what nothing else explains.
  struct Gap {
    bool inSession = false;
    int64_t lowTicks = 0;
    int64_t highTicks = 0;
    LossCause rest = LossCause::kUnknown;
  };
  struct Slot {
    int64_t sequence = -1;  // extended; -1 for empty
    int64_t ticks = 0;
    int64_t arrivalNs = 0;
    bool marker = false;
    bool startsFrame = false;
  };
  struct Bucket {
    int64_t startNs = 0;
    int64_t leastLeadNs = 0;
    int64_t atNs = 0;
  };
  static constexpr int kSlots = 1024;
  static constexpr int kBuckets = 10;
  static constexpr int kLeads = 15;
  static constexpr int kRecent = 32;

  int64_t PeriodNs() const;
  int64_t ReorderWindowNs() const;
  int64_t LatenessNs() const;

  // Packets in sequence order.
  void AddPacket(const BufferFacts& facts, NumberingOutput* out);
  void Drain(int64_t nowNs, int64_t forceBefore, NumberingOutput* out);
  void TakePacket(const Slot& packet, NumberingOutput* out);
  // One missing packet; the next one present arrived at untilNs.
  void TakeHole(int64_t untilNs);
  void ResetPackets(NumberingOutput* out);
  // Frames in decode order.
  void AddFrame(const Frame& frame, NumberingOutput* out);
  bool LateByClock(const Frame& frame, int64_t streamNs, NumberingOutput* out);
  void CloseBucket(int64_t nowNs);
  void ResetClock();
  void BreakSession(int64_t arrivalNs, const char* why, NumberingOutput* out);
  // Frames in presentation order.
  void Hold(const Frame& frame, int64_t nowNs, NumberingOutput* out);
  // Releases the frames below allBelowTicks and those beyond the
  // reordering depth (kByDepth: only those).
  void Release(int64_t nowNs, int64_t allBelowTicks, NumberingOutput* out);
  void SettlePeriod();
  void Deliver(int64_t number, int64_t ticks, int64_t arrivalNs, const Gap& gap,
               NumberingOutput* out);
  // The causes of the `frames` numbers skipped before a frame arriving at
  // arrivalNs.
  void Account(int64_t frames, const Gap& gap, int64_t arrivalNs, NumberingOutput* out);
  void Lost(const Frame& frame, LossCause cause);
  // Whether the server's own last stall, with the backlog read after it,
  // overlaps fromNs..toNs.
  bool InStall(int64_t fromNs, int64_t toNs) const;
  void CheckRate(const Frame& frame, int64_t number, NumberingOutput* out);
  // When the frame was due on the session's recovered clock (its typical
  // arrival); its arrival before any frame was on time.
  int64_t DueNs(const Frame& frame) const;
  void EndRun(NumberingOutput* out);
  int64_t ShiftNs() const;
  int64_t ReorderNs() const;
  void NoteSilence(int64_t arrivalNs, NumberingOutput* out);
  void NumberOffset(const BufferFacts& facts, NumberingOutput* out);
  // The number of a new session's first frame, arriving at arrivalNs,
  // gapNs after the last frame numbered; periodNs: the frame period then.
  int64_t FirstOfSession(int64_t arrivalNs, int64_t gapNs, double periodNs, NumberingOutput* out);
  int64_t StreamNs(int64_t ticks) const;
  // Arrival - presentation time on the envelope at atNs.
  int64_t ExpectedLeadNs(int64_t atNs) const;
  // The median lead of the session's last frames on time: where the
  // stream's frames typically arrive, the jitter of none.
  int64_t TypicalLeadNs() const;
  int64_t FramesIn(int64_t ns) const;
  // Frames held for presentation order: the reordering depth and spares.
  size_t HeldFrames() const;

  FrameRate rate{25, 1};
  int32_t clockRate = 90000;
  bool ptsTime = false;  // presentation times are PTS (ns), not RTP time

  // Packet order.
  bool haveSsrc = false;
  uint32_t ssrc = 0;
  bool haveProbe = false;
  BufferFacts probe;  // a packet far off the sequence, held to see if the next follows it
  bool haveSequence = false;
  int64_t highest = 0;     // highest extended sequence number seen
  int64_t next = 0;        // next sequence number to take
  int held = 0;            // packets in slots
  int64_t blockedAt = -1;  // the missing packet blockedSinceNs is for
  int64_t blockedSinceNs = 0;
  int64_t lastTakenNs = 0;  // arrival of the last packet taken
  std::array<Slot, kSlots> slots;
  bool haveTicks = false;
  int64_t lastTicks = 0;  // extended RTP time of the last packet
  // Frame assembly.
  bool inFrame = false;
  Frame current;
  int64_t missing = 0;  // packets missing since the last packet taken
  bool markersUsed = false;
  bool joined = true;  // the next packet taken is the first after a reset
  // Sequence numbers began anew (a new pipeline, SSRC or numbering) since
  // the session's first frame numbered: what went missing cannot be told.
  bool packetsRenewed = true;

  // Clock recovery: lead = arrival - presentation time.
  bool haveClock = false;
  int64_t clockSinceNs = 0;
  int64_t streamHighNs = 0;  // the latest presentation time so far
  int64_t depthNs = 0;       // how far behind it frames came (B-frames)
  int64_t anchorNs = 0;      // the envelope passes through (anchorNs, anchorLeadNs)
  int64_t anchorLeadNs = 0;
  double skew = 0;  // slope of the envelope
  std::array<Bucket, kBuckets> buckets;
  std::array<int64_t, kLeads> leads;
  int64_t leadCount = 0;      // the last min(leadCount, kLeads) are in leads
  int64_t bucketsClosed = 0;  // the buckets hold the last min(bucketsClosed, kBuckets)
  Bucket open;
  // Frames late at the sender's pace, held until they prove a jump.
  std::vector<Frame> lateRun;
  int64_t lateRunStreamNs = 0;
  // Reordering depth in frames, from the last frames' presentation times
  // in decode order.
  size_t reorderFrames = 0;
  std::array<int64_t, kRecent> recent;
  int64_t recentCount = 0;
  bool haveStall = false;
  int64_t stallStartNs = 0;
  int64_t stallEndNs = 0;
  int64_t backlogEndNs = 0;  // arrival of the last frame the stall made late

  // Presentation order and numbering.
  bool sessionOpen = false;    // the session has numbered nothing yet
  int64_t settleSinceNs = -1;  // arrival of the session's first held frame
  std::vector<Frame> holding;  // ascending ticks
  bool periodSettled = false;
  double periodTicks = 3600;  // the stream's frame period
  bool haveReleased = false;  // in this session
  int64_t lastReleasedTicks = 0;
  int64_t lastReleasedNumber = 0;
  // Rate check.
  bool rateNoted = false;
  int64_t rateStartNs = 0;  // arrival of the window's first frame
  int64_t rateStartDueNs = 0;
  int64_t rateStartNumber = 0;
  int64_t leastStepTicks = 0;  // least step between released frames since rateStartNs
  // Buffer offsets.
  bool haveOffset = false;
  int64_t offsetShift = 0;  // frame = offset + offsetShift
  int64_t lastOffset = 0;
  int64_t lastOffsetArrivalNs = 0;
  // Across sessions.
  bool haveDue = false;
  int64_t lastDueNs = 0;  // when the last frame numbered was due on its session's clock
  double duePeriodNs = 0;
  bool delivered = false;
  int64_t lastFrame = 0;
  int64_t lastArrivalNs = 0;
  bool silenceNoted = false;
  int64_t silentSinceNs = -1;  // -1: from the next buffer
  int64_t lastBufferNs = 0;
  int64_t lostSinceFrame = 0;  // incomplete or late frames since the last number
  // Causes of lost frames, until gaps in the numbers take them.
  std::vector<Loss> losses;
  bool holePending = false;  // packets missing between frames: whole frames lost
  LossCause holeCause = LossCause::kNetwork;
  int holeReleasesLeft = 0;  // frames numbered before a gap may still be the hole's
  // Ticks.
  bool fedSinceTick = false;
  int64_t lastTickNs = -1;
  int64_t quietSinceNs = 0;
};
