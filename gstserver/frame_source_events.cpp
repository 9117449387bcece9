#include "gstserver/frame_source_events.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace {

// Spans of kernel drops kept for the losses the numbering releases later
// (its windows hold frames well under a second).
constexpr size_t kOverflowsKept = 64;
// Drops that go on are said at most once a second.
constexpr int64_t kOverflowEveryNs = 1'000'000'000;

constexpr std::string_view kRestartSuffix = ": a new numbering session";

// The numbering words its notes for the debug output; their words tell the
// kind (the tests feed the numbering itself, so that a new wording shows).
// The numbering's reason for a new session, by its note; null for none.
const char* RestartReason(std::string_view note) {
  if (!note.ends_with(kRestartSuffix)) return nullptr;
  if (note.find("SSRC") != std::string_view::npos) return "ssrc";
  if (note.find("moved back") != std::string_view::npos) return "time_back";
  if (note.find("jumped ahead") != std::string_view::npos) return "time_ahead";
  if (note.find("sequence") != std::string_view::npos) return "sequence";
  return nullptr;
}

}  // namespace

FrameSourceEvents::FrameSourceEvents(ServerEvents& events, int position, std::string name,
                                     int64_t startNs)
    : events(events), position(position), name(std::move(name)), lastFrameNs(startNs) {}

nlohmann::ordered_json FrameSourceEvents::Fields() const { return {{"position", position}}; }

std::string FrameSourceEvents::Line(const std::string& text) const {
  return "gstserver: \"" + name + "\": " + text + "\n";
}

void FrameSourceEvents::Failed(const std::string& message, const std::string& element) {
  std::lock_guard lock(mutex);
  if (failed) return;
  failed = true;
  nlohmann::ordered_json fields = Fields();
  fields["message"] = message;
  if (!element.empty()) fields["element"] = element;
  events.Say("source_error", std::move(fields), Line(message));
}

void FrameSourceEvents::PipelineStarted() {
  std::lock_guard lock(mutex);
  if (!delivered) return;
  nlohmann::ordered_json fields = Fields();
  fields["reason"] = "pipeline";
  events.Add("numbering_restart", std::move(fields));
}

void FrameSourceEvents::Note(const std::string& note) {
  double measured = 0;
  double nominal = 0;
  if (std::sscanf(note.c_str(), "the stream's frame rate is %lf fps, not the nominal %lf fps",
                  &measured, &nominal) == 2) {
    nlohmann::ordered_json fields = Fields();
    fields["nominal_fps"] = nominal;
    fields["measured_fps"] = measured;
    events.Say("rate_mismatch", std::move(fields), Line(note));
  } else if (const char* reason = RestartReason(note)) {
    nlohmann::ordered_json fields = Fields();
    fields["reason"] = reason;
    events.Say("numbering_restart", std::move(fields), Line(note));
  } else {
    events.Message(Line(note), position);
  }
}

bool FrameSourceEvents::OverflowIn(int64_t startNs, int64_t endNs) const {
  for (const Overflow& overflow : overflows) {
    if (overflow.beforeNs >= startNs && overflow.afterNs <= endNs) return true;
  }
  return false;
}

void FrameSourceEvents::Loss(int64_t afterFrame, int64_t frames, LossCause cause) {
  nlohmann::ordered_json fields = Fields();
  fields["cause"] = std::string(LossCauseName(cause));
  fields["frames"] = frames;
  fields["after_frame"] = afterFrame;
  events.Add("frames_lost", std::move(fields));
}

void FrameSourceEvents::Numbered(const NumberingOutput& output, int64_t nowNs) {
  std::lock_guard lock(mutex);
  for (const std::string& note : output.notes) Note(note);
  // Each gap in the numbers, from the frame before it to the one after it;
  // the numbering's losses name what they can of it.
  size_t next = 0;  // the first loss not yet said
  bool havePrevious = haveLastFrame;
  int64_t previous = lastFrame;
  int64_t previousNs = lastFrameArrivalNs;
  for (const NumberedFrame& frame : output.frames) {
    if (havePrevious && frame.frame > previous + 1) {
      const bool overflow = OverflowIn(previousNs, frame.arrivalNs);
      int64_t named = namedAhead;
      namedAhead = 0;
      for (; next < output.losses.size() && output.losses[next].afterFrame < frame.frame; ++next) {
        const NumberedLoss& loss = output.losses[next];
        named += loss.frames;
        Loss(loss.afterFrame, loss.frames,
             overflow && loss.cause == LossCause::kNetwork ? LossCause::kHost : loss.cause);
      }
      // What the kernel dropped is the host's, whether the numbering
      // named it or not; the rest the logger counts as unknown.
      const int64_t unnamed = frame.frame - previous - 1 - named;
      if (overflow && unnamed > 0) Loss(previous, unnamed, LossCause::kHost);
    }
    havePrevious = true;
    previous = frame.frame;
    previousNs = frame.arrivalNs;
  }
  // Losses with no frame after them yet: their span reaches now, and the
  // gap they name, when it comes, holds them already.
  const bool overflow = OverflowIn(previousNs, nowNs);
  for (; next < output.losses.size(); ++next) {
    const NumberedLoss& loss = output.losses[next];
    namedAhead += loss.frames;
    Loss(loss.afterFrame, loss.frames,
         overflow && loss.cause == LossCause::kNetwork ? LossCause::kHost : loss.cause);
  }
  if (output.frames.empty()) return;
  haveLastFrame = true;
  lastFrame = output.frames.back().frame;
  lastFrameArrivalNs = output.frames.back().arrivalNs;
  lastFrameNs = nowNs;
  delivered = true;
  if (failed) {
    events.Say("source_resumed", Fields(), Line("delivering again"));
  } else if (silent) {
    events.Add("source_resumed", Fields());
  }
  failed = false;
  silent = false;
}

void FrameSourceEvents::Datagram(int64_t arrivalNs, int64_t kernelDrops) {
  std::lock_guard lock(mutex);
  // A new socket counts from 0 again.
  const int64_t dropped =
      haveDatagram && kernelDrops >= lastDrops ? kernelDrops - lastDrops : kernelDrops;
  if (dropped > 0) {
    overflows.push_back(Overflow{haveDatagram ? lastDatagramNs : arrivalNs, arrivalNs});
    if (overflows.size() > kOverflowsKept) overflows.pop_front();
    unsaidDrops += dropped;
    if (!overflowSaid || arrivalNs - overflowSaidNs >= kOverflowEveryNs) SayOverflow(arrivalNs);
  }
  haveDatagram = true;
  lastDrops = kernelDrops;
  lastDatagramNs = arrivalNs;
}

void FrameSourceEvents::SayOverflow(int64_t nowNs) {
  nlohmann::ordered_json fields = Fields();
  fields["datagrams"] = unsaidDrops;
  events.Add("receive_overflow", std::move(fields));
  unsaidDrops = 0;
  overflowSaid = true;
  overflowSaidNs = nowNs;
}

void FrameSourceEvents::Tick(int64_t nowNs) {
  std::lock_guard lock(mutex);
  if (unsaidDrops > 0 && nowNs - overflowSaidNs >= kOverflowEveryNs) SayOverflow(nowNs);
  if (!silent && nowNs - lastFrameNs > kSilenceNs) {
    silent = true;
    events.Add("source_silent", Fields());
  }
}

void FrameSourceEvents::ReceiveBuffer(int64_t askedBytes, int64_t grantedBytes) {
  std::lock_guard lock(mutex);
  if (bufferSaid || grantedBytes >= askedBytes) return;
  bufferSaid = true;
  nlohmann::ordered_json fields = Fields();
  fields["asked_bytes"] = askedBytes;
  fields["granted_bytes"] = grantedBytes;
  events.Say(
      "receive_buffer", std::move(fields),
      Line(FormatLine("the kernel granted a receive buffer of %lld bytes, not the %lld "
                      "asked for 2 s of the stream: datagrams beyond it are lost while "
                      "the server stalls; raise net.core.rmem_max to %lld or more",
                      static_cast<long long>(grantedBytes), static_cast<long long>(askedBytes),
                      static_cast<long long>(askedBytes))));
}

void FrameSourceEvents::Message(const std::string& text) { events.Message(Line(text), position); }

void FrameSourceEvents::SenderClock(const SenderClockNote& note) {
  nlohmann::ordered_json fields = Fields();
  fields["state"] = SenderClockStateName(note.state);
  switch (note.state) {
    case SenderClockState::kFirstReport:
      fields["via"] = ReportViaName(note.via);
      break;
    case SenderClockState::kStep:
      fields["size_ms"] = note.stepMs;
      break;
    case SenderClockState::kMappingLost:
      fields["why"] = note.why;
      break;
    case SenderClockState::kReportsStopped:
      fields["silent_s"] = note.silentS;
      break;
    case SenderClockState::kNone:
      fields["after_s"] = note.afterS;
      break;
  }
  events.Add("sender_clock", std::move(fields));
}
