/*
 * Answers NTP client queries on loopback UDP from one thread, which polls, takes the arrival time,
 * records the query and builds a 48-byte reply shaped by the current fault. The times in a reply
 * are system times mapped through TimeAt, which tests can call as well to learn what the server
 * would say. Tests change offset and fault through atomics while the thread runs; the list of
 * query times is under the mutex.
 */
#include "tests/support/sntp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "tests/support/loopback_port.h"

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800;

int64_t ClockNs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Writes the 64-bit NTP format, high byte first: seconds since 1900 above a 32-bit binary
// fraction. Half a second gives the fraction 0x80000000. The remainder is below 2^30, so shifting
// it by 32 cannot overflow. Expects a time not before 1970.
void WriteStamp(uint8_t* at, int64_t unixNs) {
  const uint64_t seconds = static_cast<uint64_t>(unixNs / 1'000'000'000 + kNtpToUnixSeconds);
  const uint64_t fraction = (static_cast<uint64_t>(unixNs % 1'000'000'000) << 32) / 1'000'000'000;
  const uint64_t stamp = (seconds << 32) | fraction;
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
}

}  // namespace

int64_t RealtimeNs() { return ClockNs(CLOCK_REALTIME); }

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// caller owns the returned descriptor.
int BindLoopbackUdp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

SntpTestServer::SntpTestServer(int64_t offsetNs, double ppm)
    : offsetNs(offsetNs), ppm(ppm), startNs(RealtimeNs()) {
  fd = BindLoopbackUdp(&port);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  uint16_t otherPort = 0;
  // Bound only to give kOtherPort replies a different source port; the thread never reads from it.
  otherFd = BindLoopbackUdp(&otherPort);
  thread = std::thread(&SntpTestServer::Serve, this);
}

SntpTestServer::~SntpTestServer() {
  stopping = true;
  // Joined before the sockets close, as the thread polls and sends on them.
  thread.join();
  close(fd);
  close(otherFd);
}

std::vector<int64_t> SntpTestServer::QueryTimes() const {
  std::lock_guard lock(mutex);
  return queryTimes;
}

// The rate error grows from startNs: at 100 ppm, 10 s later adds 1 ms. Step changes the offset
// alone, so the drift gathered so far stays.
int64_t SntpTestServer::TimeAt(int64_t realtimeNs) const {
  return realtimeNs + offsetNs +
         std::llround(static_cast<double>(realtimeNs - startNs) * ppm * 1e-6);
}

void SntpTestServer::Serve() {
  while (!stopping) {
    pollfd wait{fd, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle thread takes to notice stopping.
    if (poll(&wait, 1, 20) <= 0) continue;
    uint8_t packet[128];
    sockaddr_in from{};
    // The kernel's receive time, as servers take it: a busy machine that
    // delays this thread must not show as a wrong time.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec data{packet, sizeof packet};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, 0);
    const socklen_t size = message.msg_namelen;
    // Stands in when the message brings no kernel timestamp.
    int64_t arrivedNs = RealtimeNs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        arrivedNs = int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
      }
    }
    const int64_t receivedNs = TimeAt(arrivedNs);
    // Takes client mode (3) with a full 48-byte header. A failed receive, with got at -1, is
    // dropped here too, and none of these count as received.
    if (got < 48 || (packet[0] & 7) != 3) continue;
    {
      std::lock_guard lock(mutex);
      queryTimes.push_back(ClockNs(CLOCK_MONOTONIC));
    }
    ++received;
    // Read once, so that a SetFault midway cannot mix two faults in one reply.
    const SntpFault now = fault;
    if (now == SntpFault::kSilent) continue;
    int leap = 0;
    int version = 4;
    uint8_t stratum = 2;
    const char* reference = "TEST";
    switch (now) {
      case SntpFault::kDeny:
        stratum = 0;
        reference = "DENY";
        leap = 3;
        break;
      case SntpFault::kRstr:
        stratum = 0;
        reference = "RSTR";
        leap = 3;
        break;
      case SntpFault::kRate:
        stratum = 0;
        reference = "RATE";
        leap = 3;
        break;
      case SntpFault::kLeap3:
        leap = 3;
        break;
      case SntpFault::kVersion1:
        version = 1;
        break;
      case SntpFault::kVersion5:
        version = 5;
        break;
      case SntpFault::kStratum16:
        stratum = 16;
        break;
      default:
        break;
    }
    uint8_t answer[48] = {};
    // Leap, version and mode share the byte: 0, 4 and 4 give 0x24, and leap 3 makes it 0xE4.
    answer[0] = static_cast<uint8_t>((leap << 6) | (version << 3) | 4);  // server
    answer[1] = stratum;
    answer[2] = packet[2];
    answer[3] = static_cast<uint8_t>(-20);  // precision about 1 us
    std::memcpy(answer + 12, reference, 4);
    std::memcpy(answer + 24, packet + 40, 8);  // originate: the client's transmit time
    // Byte 31 is the last of the originate field, so one flipped bit makes the echo differ from
    // the query.
    if (now == SntpFault::kWrongOrigin) answer[31] ^= 0x80;
    // A kiss-o'-death carries no time, as servers send it.
    if (stratum != 0) {
      WriteStamp(answer + 16, receivedNs);  // reference
      // A skipped stamp stays zero from the array's initialiser.
      if (now != SntpFault::kZeroReceive) WriteStamp(answer + 32, receivedNs);
      // Read just before sending, so the reply shows the time spent since arrival.
      if (now != SntpFault::kZeroTransmit) WriteStamp(answer + 40, TimeAt(RealtimeNs()));
    }
    sendto(now == SntpFault::kOtherPort ? otherFd : fd, answer, sizeof answer, 0,
           reinterpret_cast<sockaddr*>(&from), size);
    ++answered;
  }
}

uint16_t FreeUdpPort() { return ClaimLoopbackPort(PortParity::kOdd); }

uint16_t FreeRtpPort() { return ClaimLoopbackPortPair(); }
