// Sees when this process did not run (stopped by a signal, or a machine too
// loaded to schedule it) from instants it is fed, with no thread of its
// own: a datagram read much later than the kernel received it, and a poll
// that comes much later than the one before it, while polls came on a
// cadence. Pure arithmetic over monotonic nanoseconds; not thread-safe
// (its user holds its own lock where several threads feed it).
//
// A stall is at least kStallNs long: shorter ones make no frame late
// beyond a live sink's lateness limit. Stalls that overlap or lie within
// kStallNs of each other are one (the backlog read after a stall, the same
// stall seen by several sockets or by a poll): seen again, it may start
// earlier or end later, while a new one starts past the last one's end, so
// that a user who says each stall once tells them apart by that.
#pragma once

#include <cstdint>

struct Stall {
  int64_t startNs = 0;
  int64_t endNs = 0;
};

class StallDetector {
 public:
  static constexpr int64_t kStallNs = 200'000'000;

  // A datagram that the kernel received at receivedNs was read at readNs.
  // The process runs at readNs; if it read the datagram kStallNs or more
  // late, it did not run from receivedNs on.
  void Received(int64_t receivedNs, int64_t readNs);
  // A poll at nowNs. Once two polls came less than kStallNs apart, a poll
  // kStallNs or more after the one before is a stall from the later of
  // that poll and the last instant the process was seen running (a
  // datagram read in time), when that leaves kStallNs or more. A poller
  // that polls rarely makes no stall.
  void Polled(int64_t nowNs);
  // The process ran at nowNs (a poller's work ended then) and then waited
  // idleNs of its own accord (to its next poll's deadline): a stall begins
  // no earlier than nowNs + idleNs, so that neither a poller held up by its
  // own work (a slow call of its own) nor its sleep counts as one.
  void Ran(int64_t nowNs, int64_t idleNs = 0);
  // The next poll is judged against nothing: the poller left one behind,
  // and when it ended is not known.
  void Forget();
  // The latest stall; false when none was seen.
  bool Last(Stall* stall) const;

 private:
  void Add(int64_t startNs, int64_t endNs);

  bool haveStall = false;
  Stall last;
  int64_t runningNs = -1;  // the latest instant the process was seen running
  int64_t lastPollNs = -1;
  bool onCadence = false;  // the last two polls came less than kStallNs apart
};
