/*
 * Relays datagrams on a single thread: Run receives, OnPacket sorts by mode, and OnRtp follows the
 * frames, applies the planned faults and passes what survives through Rewrite and Send. Send hands
 * each packet to Transmit, which writes it to the socket or queues it for the delay. Start and
 * Stop change the state under the mutex, and the thread reads that state at each packet. The
 * waiting calls sleep on a condition variable that is notified when a frame begins or the relay
 * stops.
 */
#include "tests/support/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// A raw-video sender bursts a whole frame at once; a relay thread that is
// late on a busy machine must not lose it in the socket.
constexpr int kReceiveBuffer = 8 << 20;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Reads big-endian, the byte order of RTP. There is no bounds check: OnPacket admits only packets
// of 12 bytes or more to OnRtp, which covers the offsets used here.
uint32_t Get32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t Get16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// The kinds that end in Resume. With a count of 0 they silence nothing and change the numbering at
// once.
bool Silencing(RelayFault::Kind kind) {
  return kind == RelayFault::Kind::kPause || kind == RelayFault::Kind::kRestart ||
         kind == RelayFault::Kind::kMoveBase || kind == RelayFault::Kind::kNewSsrc;
}

}  // namespace

UdpRelay::UdpRelay(uint16_t toPort, RelayPlan plan) : plan(std::move(plan)), toPort(toPort) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd >= 0) {
    // The forced size needs privileges; the ordinary one is capped by rmem_max.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
  }
  // The address has port 0, so bind picks a free port and getsockname reads back which one.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  // Started last, because Run uses the socket at once.
  thread = std::thread(&UdpRelay::Run, this);
}

UdpRelay::~UdpRelay() {
  {
    // The lock must be released before join: Run takes the same mutex to see quitting, and would
    // otherwise never return.
    std::lock_guard lock(mutex);
    quitting = true;
  }
  thread.join();
  close(fd);
}

void UdpRelay::Start() {
  std::lock_guard lock(mutex);
  // Only a waiting relay can start; one that has stopped stays stopped.
  if (state == State::kWaiting) state = State::kStarting;
}

void UdpRelay::Stop() {
  std::lock_guard lock(mutex);
  if (state == State::kWaiting || state == State::kStarting || plan.datagrams) {
    state = State::kStopped;
    truth.stopped = true;
    changed.notify_all();
  } else if (state == State::kForwarding) {
    // OnRtp completes the stop at the first packet of a later frame, so that the frame in progress
    // goes out whole. Until such a packet arrives, WaitStopped keeps waiting.
    state = State::kStopping;
  }
}

bool UdpRelay::WaitStopped(int timeoutMs) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return state == State::kStopped; });
}

bool UdpRelay::WaitFrames(int64_t frames, int timeoutMs) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this, frames] { return truth.frames >= frames; });
}

RelayTruth UdpRelay::Truth() {
  std::lock_guard lock(mutex);
  return truth;
}

void UdpRelay::Run() {
  std::vector<uint8_t> packet;
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (quitting) return;
    }
    // Up to 20 ms at a time, or until the next delayed datagram is due.
    int64_t waitNs = 20'000'000;
    {
      std::lock_guard lock(mutex);
      SendDue(NowNs());
      if (!delayed.empty())
        waitNs = std::clamp<int64_t>(delayed.front().dueNs - NowNs(), 0, waitNs);
    }
    pollfd wait{fd, POLLIN, 0};
    const timespec timeout{0, static_cast<long>(waitNs)};
    // A timeout or an interrupted wait goes round again, which rechecks quitting and sends what
    // has come due.
    if (ppoll(&wait, 1, &timeout, nullptr) <= 0) continue;
    // Larger than any UDP payload over IPv4, so recv cuts nothing off. The resize below brings the
    // packet back to its true length.
    packet.resize(65536);
    const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
    if (n <= 0) continue;
    packet.resize(static_cast<size_t>(n));
    OnPacket(packet);
  }
}

void UdpRelay::OnPacket(std::vector<uint8_t>& packet) {
  if (!plan.datagrams) {
    if (packet.size() >= 12) OnRtp(packet);
    return;
  }
  std::lock_guard lock(mutex);
  if (state == State::kStarting) state = State::kForwarding;
  if (state != State::kForwarding) return;
  ++truth.frames;
  changed.notify_all();
  Send(packet);
}

// Returns the first match in plan order. A loss or duplicate with frame 10 and count 3 covers
// frames 10 to 12; for the other kinds count means something else, so they match frame 10 alone.
const RelayFault* UdpRelay::FaultOn(RelayFault::Kind kind, int64_t index) const {
  for (const RelayFault& fault : plan.faults) {
    if (fault.kind != kind) continue;
    const bool span = kind == RelayFault::Kind::kLoseFrames || kind == RelayFault::Kind::kDuplicate;
    if (span ? index >= fault.frame && index < fault.frame + fault.count : index == fault.frame) {
      return &fault;
    }
  }
  return nullptr;
}

void UdpRelay::OnRtp(std::vector<uint8_t>& packet) {
  const bool marker = (packet[1] & 0x80) != 0;
  const uint16_t seqIn = Get16(packet, 2);
  std::lock_guard lock(mutex);
  // Followed in every state, so that Start can take effect at a true frame start. It is false at
  // first: the first packet ever seen may lie in the middle of a frame.
  const bool begins = atBoundary;
  atBoundary = marker;
  // The sender's own sequence: a gap means the relay's socket lost packets,
  // and then the truth is not known.
  const bool forwarding = state == State::kForwarding || state == State::kStopping;
  // The cast makes 0 the successor of 65535. A gap counts once, however many packets it spans.
  if (forwarding && haveSeqIn && seqIn != static_cast<uint16_t>(lastSeqIn + 1)) {
    ++truth.inputGaps;
  }
  haveSeqIn = true;
  lastSeqIn = seqIn;

  if (state == State::kStarting && begins &&
      (!plan.boundary || plan.boundary(packet.data(), packet.size()))) {
    state = State::kForwarding;
  }
  if (state != State::kForwarding && state != State::kStopping) return;

  if (begins) {
    const bool mayStop = !plan.boundary || plan.boundary(packet.data(), packet.size());
    // frame still names the frame just finished. With plan.frames at 3 it is 2 when the fourth
    // frame begins, and the relay stops there without forwarding that frame.
    if (mayStop && (state == State::kStopping || (plan.frames > 0 && frame + 1 >= plan.frames))) {
      for (Held& h : held) Send(h.packet);
      held.clear();
      state = State::kStopped;
      truth.stopped = true;
      changed.notify_all();
      return;
    }
    ++frame;
    packetInFrame = 0;
    frameLost = false;
    truth.frames = frame + 1;
    changed.notify_all();
    // A fault at frame 10 with count 3 silences 10, 11 and 12; the first packet of 13 lands here
    // and supplies the values Resume works from.
    if (silence != nullptr && frame >= silence->frame + silence->count) {
      Resume(*silence, packet);
      silence = nullptr;
    }
    for (const RelayFault& fault : plan.faults) {
      if (!Silencing(fault.kind) || fault.frame != frame) continue;
      // On frame 0 the first RTP time and sequence are not recorded yet, so a silencing fault
      // there has no effect.
      if (!haveFirst) break;
      silentRtpIn = Get32(packet, 4);
      silentPackets = 0;
      if (fault.count > 0) {
        silence = &fault;
      } else {
        Resume(fault, packet);
      }
    }
  }
  if (!haveFirst) {
    haveFirst = true;
    firstRtpIn = Get32(packet, 4);
    firstRtp = firstRtpIn;
    firstSeq = seqIn;
    truth.firstRtpTime = firstRtp;
  }

  const RelayFault* lose = FaultOn(RelayFault::Kind::kLosePacket, frame);
  const RelayFault* delay = FaultOn(RelayFault::Kind::kDelayPacket, frame);
  const auto chosen = [&](const RelayFault* fault) {
    return fault != nullptr && (fault->packet == packetInFrame || (fault->packet == -1 && marker));
  };
  if (silence != nullptr) {
    // Counted so that a pause can close the sequence gap afterwards.
    ++silentPackets;
    frameLost = true;
  } else if (FaultOn(RelayFault::Kind::kLoseFrames, frame) != nullptr || chosen(lose)) {
    frameLost = true;
  } else {
    // Done before holding, so that a delayed packet keeps the numbering of its own place even if a
    // Resume changes the offsets meanwhile.
    Rewrite(packet);
    if (chosen(delay)) {
      held.push_back(Held{packet, delay->count});
    } else {
      Send(packet);
      if (FaultOn(RelayFault::Kind::kDuplicate, frame) != nullptr) Send(packet);
    }
  }
  ++packetInFrame;
  // Decided at the marker packet, so a frame counts as lost once, however many of its packets were
  // left out.
  if (marker && frameLost) {
    ++truth.lost;
    truth.lostFrames.push_back(frame);
  }
}

// The signed difference survives the wrap of the 32-bit RTP time, as long as the stream stays
// within 2^31 ticks of its first frame, about 6.6 hours at 90 kHz. With clockPpm 100, 900000 ticks
// become 900090.
uint32_t UdpRelay::Scaled(uint32_t rtpIn) const {
  if (plan.clockPpm == 0) return rtpIn;
  const int64_t since = static_cast<int32_t>(rtpIn - firstRtpIn);
  return firstRtpIn + static_cast<uint32_t>(since * (1'000'000 + plan.clockPpm) / 1'000'000);
}

void UdpRelay::Resume(const RelayFault& fault, const std::vector<uint8_t>& packet) {
  const uint32_t now = Scaled(Get32(packet, 4));
  const uint16_t seqIn = Get16(packet, 2);
  switch (fault.kind) {
    case RelayFault::Kind::kPause:
      // This frame takes the RTP time and sequence of the first silent one.
      rtpOffset -= static_cast<int32_t>(now - Scaled(silentRtpIn));
      // If packets 100 to 105 were silent, silentPackets is 6 and incoming 106 goes out as 100.
      seqOffset -= static_cast<int32_t>(silentPackets);
      break;
    case RelayFault::Kind::kRestart:
      // Set afresh instead of adjusted: whatever shifts came before, this packet goes out with
      // exactly the first frame's RTP time.
      rtpOffset = static_cast<int64_t>(firstRtp) - now;
      seqOffset = static_cast<int32_t>(firstSeq) - seqIn;
      break;
    case RelayFault::Kind::kMoveBase:
      // 500 ms at a clock rate of 90000 is 45000 ticks.
      rtpOffset += fault.shiftMs * plan.clockRate / 1000;
      break;
    case RelayFault::Kind::kNewSsrc:
      ssrcXor ^= 0x5eed5eedu;
      rtpOffset += 0x40000000;
      seqOffset += 20000;
      break;
    default:
      break;
  }
}

// The casts reduce the sums modulo 2^32 and 2^16, so negative offsets and wrapped values come out
// right.
void UdpRelay::Rewrite(std::vector<uint8_t>& packet) const {
  Put32(packet, 4, static_cast<uint32_t>(Scaled(Get32(packet, 4)) + rtpOffset));
  Put16(packet, 2, static_cast<uint16_t>(Get16(packet, 2) + seqOffset));
  Put32(packet, 8, Get32(packet, 8) ^ ssrcXor);
}

void UdpRelay::Transmit(const std::vector<uint8_t>& packet) {
  if (plan.delayMs > 0) {
    // The delay is the same for every packet, so the queue stays in order of due time and SendDue
    // need look only at the front.
    delayed.push_back(Delayed{NowNs() + plan.delayMs * 1'000'000, packet});
  } else {
    SendNow(packet);
  }
}

void UdpRelay::SendDue(int64_t nowNs) {
  while (!delayed.empty() && delayed.front().dueNs <= nowNs) {
    SendNow(delayed.front().packet);
    delayed.pop_front();
  }
}

void UdpRelay::SendNow(const std::vector<uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(toPort);
  // Nobody listening yet is no fault of the relay's.
  sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpRelay::Send(const std::vector<uint8_t>& packet) {
  Transmit(packet);
  const int64_t now = NowNs();
  if (truth.packets == 0) truth.firstNs = now;
  truth.lastNs = now;
  ++truth.packets;
  // Due packets are gathered first, because sending them calls Send again, which walks and changes
  // held itself. Each counts as one more packet gone for those still held. A packet held with a
  // count of 2 goes right after the second packet sent since.
  std::vector<Held> due;
  for (auto it = held.begin(); it != held.end();) {
    if (--it->after <= 0) {
      due.push_back(std::move(*it));
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  for (const Held& h : due) Send(h.packet);
}
