/*
 * Measures how far an NTP server's clock is from the local monotonic clock over UDP. SntpQuery
 * resolves the name and connects one socket, Exchange sends a packet and waits for its answer, and
 * ReadSntpReply decides whether a datagram is that answer and computes offset and delay. The
 * system clock only goes into the transmit stamp that matches answers to queries, so a step of it
 * does not disturb the measurement.
 */
#include "gstserver/sntp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800;  // 1900-01-01 to 1970-01-01
constexpr size_t kPacketSize = 48;

// NTP 64-bit timestamp at byte `at` of a packet.
uint64_t ReadStamp(const uint8_t* packet, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | packet[at + i];
  return value;
}

void WriteStamp(uint8_t* packet, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// ns since 1970 of an NTP timestamp; seconds below 2^31 belong to the era
// that begins in 2036.
int64_t StampToUnixNs(uint64_t stamp) {
  int64_t seconds = static_cast<int64_t>(stamp >> 32);
  if (seconds < (int64_t{1} << 31)) seconds += int64_t{1} << 32;
  // The 32-bit fraction times 1e9 stays below 2^62; 0x80000000 gives 500,000,000 ns.
  const int64_t fractionNs = static_cast<int64_t>(((stamp & 0xFFFFFFFFu) * 1'000'000'000) >> 32);
  return (seconds - kNtpToUnixSeconds) * 1'000'000'000 + fractionNs;
}

uint64_t UnixNsToStamp(int64_t ns) {
  // Expects ns of 0 or more, as a negative remainder would wrap when made unsigned. Seconds from
  // 2^32 on lose their top bit in the shift below, which is how the next era is written.
  const uint64_t seconds = static_cast<uint64_t>(ns / 1'000'000'000 + kNtpToUnixSeconds);
  const uint64_t fraction = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (seconds << 32) | fraction;
}

}  // namespace

SntpReply ReadSntpReply(const uint8_t* reply, size_t size, uint64_t transmit, int64_t sentNs,
                        int64_t receivedNs, SntpSample* sample, std::string* error) {
  if (size < kPacketSize) return SntpReply::kStray;
  const int mode = reply[0] & 7;
  const int leap = reply[0] >> 6;
  // Checked before the refusals, so that a late answer to an earlier query on the same socket
  // cannot refuse this one.
  if (mode != 4 || ReadStamp(reply, 24) != transmit) return SntpReply::kStray;
  if (reply[1] == 0 || leap == 3) {
    *error = reply[1] == 0 ? "kiss-o'-death answer" : "the server is not synchronised";
    return SntpReply::kRefused;
  }
  const int64_t serverReceivedNs = StampToUnixNs(ReadStamp(reply, 32));
  const int64_t serverSentNs = StampToUnixNs(ReadStamp(reply, 40));
  // Sent at 1000, received by the server at 5040, sent back at 5050 and received at 1090 gives
  // (4040 + 3960) / 2 = 4000 for the offset and 90 - 10 = 80 for the delay. Unequal travel times
  // shift the offset by at most half the delay.
  sample->offsetNs = ((serverReceivedNs - sentNs) + (serverSentNs - receivedNs)) / 2;
  sample->delayNs = (receivedNs - sentNs) - (serverSentNs - serverReceivedNs);
  return SntpReply::kAnswer;
}

namespace {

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

// One exchange on a connected socket. False with *error on failure.
bool Exchange(int fd, int timeoutMs, const Clock& clock, SntpSample* sample, std::string* error) {
  std::array<uint8_t, kPacketSize> query{};
  query[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // The transmit time identifies the answer (the server echoes it).
  const uint64_t transmit = UnixNsToStamp(clock.SystemTime100ns() * 100) | 1;
  WriteStamp(query.data(), 40, transmit);
  // Taken before send, and receivedNs right after recv, so that time spent in these calls counts
  // as delay.
  const int64_t sentNs = clock.MonotonicNs();
  if (send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    *error = std::strerror(errno);
    return false;
  }
  // Fixed once per query, so strays and interrupted receives do not extend the wait.
  const int64_t deadlineNs = sentNs + int64_t{timeoutMs} * 1'000'000;
  while (true) {
    // Rounded up: with 0.3 ms left poll waits 1 ms, and the wait does not end early.
    const int64_t leftMs = (deadlineNs - clock.MonotonicNs() + 999'999) / 1'000'000;
    pollfd wait{fd, POLLIN, 0};
    if (leftMs <= 0 || poll(&wait, 1, static_cast<int>(leftMs)) == 0) {
      *error = "no answer within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    std::array<uint8_t, 128> answer{};
    const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
    const int64_t receivedNs = clock.MonotonicNs();
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    const SntpReply reply = ReadSntpReply(answer.data(), static_cast<size_t>(got), transmit, sentNs,
                                          receivedNs, sample, error);
    // A stray or stale packet: keep waiting.
    if (reply == SntpReply::kStray) continue;
    return reply == SntpReply::kAnswer;
  }
}

}  // namespace

bool SntpQuery(const std::string& host, uint16_t port, int queries, int timeoutMs,
               const Clock& clock, SntpSample* best, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    *error = gai_strerror(resolved);
    return false;
  }
  Socket socket;
  socket.fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connected, so that an ICMP "port unreachable" comes back as an error.
  const bool connected =
      socket.fd >= 0 && connect(socket.fd, found->ai_addr, found->ai_addrlen) == 0;
  // Saved here because freeaddrinfo may change errno.
  const int connectErrno = errno;
  freeaddrinfo(found);
  if (!connected) {
    *error = std::strerror(connectErrno);
    return false;
  }
  bool answered = false;
  for (int i = 0; i < queries; ++i) {
    SntpSample sample;
    std::string why;
    if (!Exchange(socket.fd, timeoutMs, clock, &sample, &why)) {
      // Without any answer the last failure's text remains; a failure after an answer is not
      // reported.
      if (!answered) *error = why;
      continue;
    }
    // Until the first answer best holds nothing to compare with. Of delays of 30, 12 and 20 ms the
    // second is kept, as its offset is the most tightly bounded.
    if (!answered || sample.delayNs < best->delayNs) *best = sample;
    answered = true;
  }
  return answered;
}
