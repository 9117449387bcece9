// Frame numbers from what a stream says of its buffers, so that a frame the
// stream lost shows as a gap in the numbers. Pure arithmetic: the server's
// sink feeds it the facts of each buffer.
//
// Per buffer, the first that applies:
// - RTP (application/x-rtp): only packets with the marker bit end a frame;
//   its number is the RTP timestamp (extended past 32-bit wraps) divided
//   by clock-rate / rate, rounded. A marker packet arriving more than
//   max(250 ms, 3 frame periods) later than its RTP time says, measured
//   against the earliest arrival seen (allowing 1000 ppm of clock drift),
//   is discarded as a live sink would: a stalled sender thus shows as drops
//   rather than as a burst of stale frames.
// - A buffer offset counting frames (offset end = offset + 1, as videotestsrc
//   and v4l2src, whose offset is the driver's sequence, set it): the offset.
// - A PTS: round((PTS - the session's first PTS) x rate).
// Buffers with none of these get no number.
//
// Numbers only rise: a frame not above the last one is dropped. When the
// stream starts again (a new session after a restart of the pipeline) or
// its numbers jump by more than 10 s against the arrival times, numbering
// continues from the last frame plus the frames due in the time between,
// so an outage shows as drops and the poller never sees numbers go back.
#pragma once

#include <cstdint>

#include "gstserver/gst_config.h"

struct BufferFacts {
  int64_t arrivalNs = 0;  // monotonic clock
  bool hasOffset = false;
  uint64_t offset = 0;
  bool hasPts = false;
  int64_t ptsNs = 0;
  bool rtp = false;
  bool marker = false;
  uint32_t rtpTime = 0;
  int32_t clockRate = 90000;
};

class FrameNumbering {
 public:
  FrameNumbering() = default;

  // The next buffer starts a new session of the stream, at `rate` (known).
  void BeginSession(FrameRate sessionRate);

  // True with *frame set when the buffer ends a frame that is to be stamped.
  bool Number(const BufferFacts& facts, int64_t* frame);

 private:
  int64_t FramesIn(int64_t ns) const;
  // The raw number of the buffer in the session's own counting, and the
  // stream time of RTP packets; false for no frame.
  bool Raw(const BufferFacts& facts, int64_t* raw, int64_t* streamNs);
  bool Late(int64_t arrivalNs, int64_t streamNs);

  FrameRate rate{25, 1};
  // Session.
  bool sessionStarted = false;  // a raw number has been seen this session
  bool haveRtp = false;
  uint32_t lastRtpTime = 0;
  int64_t extendedRtpTime = 0;
  bool haveFirstPts = false;
  int64_t firstPtsNs = 0;
  int64_t shift = 0;  // frame = raw + shift
  int64_t lastRaw = 0;
  int64_t lastRawArrivalNs = 0;
  bool haveLeadMin = false;
  int64_t leadMinNs = 0;  // least arrival - stream time so far, drifting up
  int64_t leadMinAtNs = 0;
  // Across sessions.
  bool delivered = false;
  int64_t lastFrame = 0;
  int64_t lastArrivalNs = 0;
};
