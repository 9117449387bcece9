// A UDP relay on 127.0.0.1 between an RTP sender and a receiver, for tests
// that must know exactly which frames the receiver was given: it loses,
// reorders and duplicates chosen packets, rewrites RTP time, sequence and
// SSRC as a paused, restarted or drifting sender would, and records the
// truth.
//
// Frames are marker-delimited: a frame is every packet from the one after
// the previous marker packet up to its own marker packet, in the order the
// sender sent them. Frame indices count from the first frame forwarded
// after Start() (0), lost frames included. A frame is lost when any of its
// packets was not forwarded (an incomplete frame is a lost frame);
// reordered and duplicated packets lose nothing.
//
// In datagram mode (a stream that is not marker-delimited RTP, e.g. an
// MPEG-TS) every datagram is forwarded as it is, from Start() to Stop(),
// and no faults apply.
//
// One thread of its own forwards; it waits at most 20 ms at a time and is
// joined on destruction. Not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct RelayFault {
  enum class Kind {
    kLoseFrames,   // `count` frames from `frame` lost whole
    kLosePacket,   // packet `packet` of `frame` lost (from 0; -1: its marker packet)
    kDelayPacket,  // packet `packet` of `frame` (as above) sent `count` packets later
    kDuplicate,    // every packet of `count` frames from `frame` sent twice
    // The sender stops: `count` frames from `frame` are never sent. Then:
    kPause,     // RTP time and sequence go on as if those frames had never been
    kRestart,   // RTP time and sequence start again at the first frame's
    kMoveBase,  // RTP time jumps by `shiftMs` (sequence goes on)
    kNewSsrc,   // a new SSRC, with RTP time and sequence from new bases
  };
  Kind kind = Kind::kLoseFrames;
  int64_t frame = 0;
  int64_t count = 1;
  int packet = 0;
  int64_t shiftMs = 0;
};

struct RelayPlan {
  bool datagrams = false;  // datagram mode (above)
  std::vector<RelayFault> faults;
  // The sender's RTP clock runs this many parts per million fast (negative:
  // slow) against the real one, from the first frame forwarded.
  int64_t clockPpm = 0;
  int32_t clockRate = 90000;
  // Every datagram is forwarded this much later than the relay got it, in
  // order (a longer path; 0: at once).
  int64_t delayMs = 0;
  // The relay stops by itself after this many frames (0: only at Stop()),
  // at the next frame boundary allowed below.
  int64_t frames = 0;
  // When set, forwarding starts and stops only at a frame whose first packet
  // this accepts (e.g. a key frame's parameter sets), so that the frames
  // given are a whole group of pictures.
  std::function<bool(const uint8_t* packet, size_t size)> boundary;
};

// What the relay did since Start().
struct RelayTruth {
  int64_t frames = 0;  // frames begun: indices 0 .. frames-1 (datagram mode: datagrams)
  int64_t lost = 0;    // of those, lost whole or made incomplete
  std::vector<int64_t> lostFrames;
  uint32_t firstRtpTime = 0;  // of frame 0 as forwarded
  int64_t packets = 0;        // forwarded, duplicates included
  // Gaps in the sender's own sequence: packets the relay never got, so that
  // the truth is not known (a test asserts there were none).
  int64_t inputGaps = 0;
  int64_t firstNs = 0;  // monotonic time of the first and the last forwarded datagram
  int64_t lastNs = 0;
  bool stopped = false;
};

class UdpRelay {
 public:
  // Listens on a port of the system's choice on 127.0.0.1 and forwards to
  // 127.0.0.1:`toPort`; until Start() it forwards nothing. Throws when the
  // socket cannot be made.
  UdpRelay(uint16_t toPort, RelayPlan plan);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t Port() const { return port; }
  // Forwarding begins at the next frame boundary.
  void Start();
  // Forwarding ends after the frame in progress (datagram mode: at once).
  void Stop();
  // Waits until the relay has stopped (by Stop() or the plan's frame count)
  // or timeoutMs pass; whether it stopped.
  bool WaitStopped(int timeoutMs);
  // Waits until `frames` frames have begun or timeoutMs pass; whether they have.
  bool WaitFrames(int64_t frames, int timeoutMs);
  RelayTruth Truth();

 private:
  enum class State { kWaiting, kStarting, kForwarding, kStopping, kStopped };

  struct Held {
    std::vector<uint8_t> packet;
    int64_t after = 0;  // sent once this many more packets have gone
  };

  void Run();
  void OnPacket(std::vector<uint8_t>& packet);
  void OnRtp(std::vector<uint8_t>& packet);
  const RelayFault* FaultOn(RelayFault::Kind kind, int64_t frame) const;
  // Where the sender stands after `fault`, applied at the first packet
  // after its silent frames.
  void Resume(const RelayFault& fault, const std::vector<uint8_t>& packet);
  // RTP time after the sender's clock rate.
  uint32_t Scaled(uint32_t rtpIn) const;
  void Rewrite(std::vector<uint8_t>& packet) const;
  void Send(const std::vector<uint8_t>& packet);
  // Sends now, or after the plan's delay; under the mutex.
  void Transmit(const std::vector<uint8_t>& packet);
  // Sends the delayed datagrams that are due by nowNs; under the mutex.
  void SendDue(int64_t nowNs);
  void SendNow(const std::vector<uint8_t>& packet);

  const RelayPlan plan;
  int fd = -1;
  uint16_t port = 0;
  uint16_t toPort = 0;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool quitting = false;
  State state = State::kWaiting;
  RelayTruth truth;

  // The relay thread's, under the mutex too.
  bool haveSeqIn = false;
  uint16_t lastSeqIn = 0;
  bool atBoundary = false;  // the next packet begins a frame
  int64_t frame = -1;       // index of the frame in progress
  int packetInFrame = 0;
  bool frameLost = false;
  const RelayFault* silence = nullptr;  // the fault whose silent frames are going
  std::vector<Held> held;
  struct Delayed {
    int64_t dueNs = 0;
    std::vector<uint8_t> packet;
  };
  std::deque<Delayed> delayed;
  // Rewriting: out = in + offset (RTP time after the clock's rate).
  bool haveFirst = false;
  uint32_t firstRtp = 0;  // of the first frame, as sent
  uint16_t firstSeq = 0;
  uint32_t firstRtpIn = 0;  // as received, for the clock's rate
  int64_t rtpOffset = 0;
  int32_t seqOffset = 0;
  uint32_t ssrcXor = 0;
  uint32_t silentRtpIn = 0;  // RTP time received at the first silent frame
  int64_t silentPackets = 0;
};
