// What one frame source says (docs/journal.md, "Live sources" and "Lost
// frames"), as events of the server and, where the debug output said it
// before, that line too. Pure bookkeeping over what the source hands it;
// thread-safe (one mutex), so that the pipeline's thread and its streaming
// threads may each call it.
//
// Losses: a gap in the numbers of the frames released is lost frames. The
// numbering names where what it can of a gap was lost, in the release of
// the frame after the gap or before it (NumberingOutput). A gap is the host's when the
// kernel dropped datagrams of the source's socket for a full receive buffer
// within it: between the arrival of the frame before it and that of the
// frame after it (the datagrams it dropped arrived between the last one it
// kept before them and the first after them, both inside that span). Then
// what the numbering put to the network is the host's, and what it did not
// name is said as the host's too; a gap with both causes in one span is
// counted the host's, the wire's loss not told apart from the kernel's.
// Frames of a gap that nothing names are left to the logger ("unknown").
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "gstserver/frame_numbering.h"
#include "gstserver/sender_clock.h"
#include "gstserver/server_events.h"

class FrameSourceEvents {
 public:
  // No frame for this long is a silence.
  static constexpr int64_t kSilenceNs = 1'000'000'000;

  // The source at `position` in the frame-source class, named `name` (UTF-8)
  // in its lines, silent from startNs (monotonic) until its first frame.
  // `events` must outlive the object.
  FrameSourceEvents(ServerEvents& events, int position, std::string name, int64_t startNs);
  FrameSourceEvents(const FrameSourceEvents&) = delete;
  FrameSourceEvents& operator=(const FrameSourceEvents&) = delete;

  // The source failed or was refused: `message` (the pipeline's own, or
  // why it cannot be stamped) as a "source_error" and its line, once until
  // frames come again. `element`: the element that said it, if any.
  void Failed(const std::string& message, const std::string& element = "");
  // A new pipeline starts numbering; after frames of an earlier one, a
  // "numbering_restart" for "pipeline".
  void PipelineStarted();
  // What the numbering released at nowNs (monotonic): its notes, its
  // losses as "frames_lost", and its frames ("source_resumed", with the
  // line "delivering again" after a failure).
  void Numbered(const NumberingOutput& output, int64_t nowNs);
  // One datagram of the source's socket, received at arrivalNs
  // (monotonic): the kernel's count of datagrams it dropped on the socket
  // for a full receive buffer (SO_RXQ_OVFL) as of that one.
  void Datagram(int64_t arrivalNs, int64_t kernelDrops);
  // A few times a second: a "source_silent" after kSilenceNs without a
  // frame; a "receive_overflow" for drops not yet said.
  void Tick(int64_t nowNs);
  // The receive buffer asked for and what the kernel granted (bytes): said
  // once per source when it granted less.
  void ReceiveBuffer(int64_t askedBytes, int64_t grantedBytes);
  // A note of the source's own on the debug output, and as a "message".
  void Message(const std::string& text);
  // What the sender's clock did: a "sender_clock" event (journal only; the
  // debug output is not told, so that a stream without reports stays quiet).
  void SenderClock(const SenderClockNote& note);

 private:
  // Kernel drops between two datagrams that it kept: the span they fell in.
  struct Overflow {
    int64_t afterNs = 0;   // arrival of the datagram before them
    int64_t beforeNs = 0;  // arrival of the one after them
  };
  // Under mutex.
  nlohmann::ordered_json Fields() const;
  void Note(const std::string& note);
  bool OverflowIn(int64_t startNs, int64_t endNs) const;
  void Loss(int64_t afterFrame, int64_t frames, LossCause cause);
  void SayOverflow(int64_t nowNs);
  std::string Line(const std::string& text) const;

  ServerEvents& events;
  const int position;
  const std::string name;

  std::mutex mutex;
  bool failed = false;      // a failure was said; no frame since
  bool delivered = false;   // a frame came from any pipeline
  bool silent = false;      // a silence was said; no frame since
  int64_t lastFrameNs = 0;  // when the last frame was released, or the start
  bool haveLastFrame = false;
  int64_t lastFrame = 0;  // number and arrival of the last frame released
  int64_t lastFrameArrivalNs = 0;
  int64_t namedAhead = 0;  // frames of losses said before the frame after their gap came
  bool haveDatagram = false;
  int64_t lastDrops = 0;  // the kernel's count as of the last datagram
  int64_t lastDatagramNs = 0;
  int64_t unsaidDrops = 0;  // counted since the last "receive_overflow"
  int64_t overflowSaidNs = 0;
  bool overflowSaid = false;
  std::deque<Overflow> overflows;  // the last kOverflowsKept, oldest first
  bool bufferSaid = false;
};
