#include "gstserver/sntp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "gstserver/ntp_stamp.h"

namespace {

// NTP 64-bit timestamp at byte `at` of a packet.
uint64_t ReadStamp(const uint8_t* packet, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | packet[at + i];
  return value;
}

void WriteStamp(uint8_t* packet, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

// One exchange on a connected socket: false with the reply's verdict,
// *error and its kiss-o'-death code (*kiss) when it gave no time.
bool Exchange(int fd, int timeoutMs, const Clock& clock, SntpSample* sample, SntpVerdict* verdict,
              std::string* error, std::string* kiss) {
  *verdict = SntpVerdict::kStray;
  std::array<uint8_t, kSntpPacketSize> query{};
  query[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // The transmit time identifies the answer (the server echoes it).
  const uint64_t transmit = UnixNsToNtpStamp(clock.SystemTime100ns() * 100) | 1;
  WriteStamp(query.data(), 40, transmit);
  const int64_t sentNs = clock.MonotonicNs();
  if (send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    *error = std::strerror(errno);
    return false;
  }
  const int64_t deadlineNs = sentNs + int64_t{timeoutMs} * 1'000'000;
  while (true) {
    const int64_t leftMs = (deadlineNs - clock.MonotonicNs() + 999'999) / 1'000'000;
    pollfd wait{fd, POLLIN, 0};
    if (leftMs <= 0 || poll(&wait, 1, static_cast<int>(leftMs)) == 0) {
      *error = "no answer within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    std::array<uint8_t, 128> answer{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec data{answer.data(), answer.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, 0);
    int64_t receivedNs = clock.MonotonicNs();
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    // The kernel's arrival time (system time) taken back to the monotonic
    // clock: on a busy machine this thread may run long after the answer
    // came, and that wait is not the network's.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        const int64_t waitedNs =
            clock.SystemTime100ns() * 100 - (int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec);
        if (waitedNs > 0 && waitedNs < receivedNs - sentNs) receivedNs -= waitedNs;
      }
    }
    SntpReply reply;
    if (!DecodeSntpReply(answer.data(), static_cast<size_t>(got), transmit, &reply)) {
      // A stray or stale packet: keep waiting for the answer.
      if (reply.verdict == SntpVerdict::kStray) continue;
      *verdict = reply.verdict;
      *error = reply.why;
      *kiss = reply.kiss;
      return false;
    }
    *verdict = SntpVerdict::kTime;
    sample->offsetNs = ((reply.receivedNs - sentNs) + (reply.sentNs - receivedNs)) / 2;
    sample->delayNs = (receivedNs - sentNs) - (reply.sentNs - reply.receivedNs);
    sample->atNs = sentNs + (receivedNs - sentNs) / 2;
    return true;
  }
}

}  // namespace

bool DecodeSntpReply(const uint8_t* packet, size_t size, uint64_t origin, SntpReply* reply) {
  *reply = SntpReply();
  // What the query did not ask for is ignored: it may be a late answer to
  // an earlier query, or forged.
  if (size < kSntpPacketSize || (packet[0] & 7) != 4 || ReadStamp(packet, 24) != origin) {
    return false;
  }
  const int leap = packet[0] >> 6;
  const int version = (packet[0] >> 3) & 7;
  const int stratum = packet[1];
  reply->verdict = SntpVerdict::kRejected;
  if (version != 3 && version != 4) {
    reply->why = "answer of NTP version " + std::to_string(version);
    return false;
  }
  if (stratum == 0) {
    std::string code;
    for (size_t i = 12; i < 16; ++i) {
      const char c = static_cast<char>(packet[i]);
      code += c >= ' ' && c <= '~' ? c : '?';
    }
    reply->kiss = code;
    if (code == "DENY" || code == "RSTR") {
      reply->verdict = SntpVerdict::kDeny;
      reply->why = "kiss-o'-death \"" + code + "\": no more queries to this server";
    } else if (code == "RATE") {
      reply->verdict = SntpVerdict::kRate;
      reply->why = "kiss-o'-death \"RATE\"";
    } else {
      reply->why = "kiss-o'-death \"" + code + "\"";
    }
    return false;
  }
  if (stratum > 15) {
    reply->why = "the server is not synchronised (stratum " + std::to_string(stratum) + ")";
    return false;
  }
  if (leap == 3) {
    reply->why = "the server is not synchronised (leap indicator 3)";
    return false;
  }
  const uint64_t received = ReadStamp(packet, 32);
  const uint64_t sent = ReadStamp(packet, 40);
  if (received == 0 || sent == 0) {
    reply->why = "answer without a receive or transmit time";
    return false;
  }
  reply->verdict = SntpVerdict::kTime;
  reply->receivedNs = NtpStampToUnixNs(received);
  reply->sentNs = NtpStampToUnixNs(sent);
  return true;
}

SntpBurst SntpQuery(const std::string& host, uint16_t port, int queries, int timeoutMs,
                    const Clock& clock) {
  SntpBurst burst;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    burst.error = gai_strerror(resolved);
    return burst;
  }
  Socket socket;
  socket.fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connected, so that an ICMP "port unreachable" comes back as an error
  // and the kernel drops datagrams from any other address or port.
  const bool connected =
      socket.fd >= 0 && connect(socket.fd, found->ai_addr, found->ai_addrlen) == 0;
  const int connectErrno = errno;
  freeaddrinfo(found);
  if (!connected) {
    burst.error = std::strerror(connectErrno);
    return burst;
  }
  const int on = 1;
  setsockopt(socket.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  for (int i = 0; i < queries; ++i) {
    SntpSample sample;
    SntpVerdict verdict = SntpVerdict::kStray;
    std::string why;
    std::string kiss;
    if (!Exchange(socket.fd, timeoutMs, clock, &sample, &verdict, &why, &kiss)) {
      if (!burst.answered && burst.error.empty()) burst.error = why;
      if (verdict != SntpVerdict::kStray && burst.refused++ == 0) {
        burst.refusedReason = kiss.empty() ? "bad_reply" : kiss;
        burst.refusedWhy = why;
      }
      // A kiss-o'-death ends the burst: the server asked for less.
      if (verdict == SntpVerdict::kDeny || verdict == SntpVerdict::kRate) {
        if (verdict == SntpVerdict::kDeny) burst.denied = true;
        if (verdict == SntpVerdict::kRate) burst.slowDown = true;
        burst.error = why;
        burst.kiss = kiss;
        break;
      }
      continue;
    }
    if (!burst.answered || sample.delayNs < burst.best.delayNs) burst.best = sample;
    burst.answered = true;
  }
  return burst;
}
