/*
 * Answers SNTP queries over loopback UDP. The constructor binds the socket and then starts the
 * thread; Serve takes a packet, checks it, fills a 48-byte answer from the shifted clock and sends
 * it back, until the destructor sets stopping and joins. Both threads share stopping and answered,
 * so these are atomic, while socket, port and offset are set before the thread starts.
 */
#include "tests/sntp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800;

}  // namespace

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

namespace {

void WriteStamp(uint8_t* at, int64_t unixNs) {
  const uint64_t seconds = static_cast<uint64_t>(unixNs / 1'000'000'000 + kNtpToUnixSeconds);
  // The fraction counts units of 2^-32 s: half a second, 500,000,000 ns, becomes 2^31. For times
  // from 1970 on, the shifted remainder stays below 2^62 and so fits 64 bits.
  const uint64_t fraction = (static_cast<uint64_t>(unixNs % 1'000'000'000) << 32) / 1'000'000'000;
  const uint64_t stamp = (seconds << 32) | fraction;
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
}

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

SntpTestServer::SntpTestServer(int64_t offsetNs) : offsetNs(offsetNs) {
  fd = BindLoopbackUdp(&port);
  thread = std::thread(&SntpTestServer::Serve, this);
}

SntpTestServer::~SntpTestServer() {
  stopping = true;
  thread.join();
  close(fd);
}

void SntpTestServer::Serve() {
  while (!stopping) {
    pollfd wait{fd, POLLIN, 0};
    // The 20 ms limit lets the loop look at stopping again when no query comes; without it the
    // destructor's join could wait forever.
    if (poll(&wait, 1, 20) <= 0) continue;
    uint8_t packet[128];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
    const int64_t receivedNs = RealtimeNs() + offsetNs;
    // A packet shorter than the 48-byte SNTP header, or not in client mode (3), gets no answer and
    // is not counted.
    if (got < 48 || (packet[0] & 7) != 3) continue;
    uint8_t answer[48] = {};
    answer[0] = (0 << 6) | (4 << 3) | 4;  // no leap warning, version 4, server
    answer[1] = 2;                        // stratum
    answer[2] = packet[2];
    answer[3] = static_cast<uint8_t>(-20);  // precision about 1 us
    std::memcpy(answer + 12, "TEST", 4);
    std::memcpy(answer + 24, packet + 40, 8);  // originate: the client's transmit time
    WriteStamp(answer + 16, receivedNs);       // reference
    WriteStamp(answer + 32, receivedNs);
    WriteStamp(answer + 40, RealtimeNs() + offsetNs);
    sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), size);
    ++answered;
  }
}

uint16_t FreeUdpPort() {
  uint16_t port = 0;
  close(BindLoopbackUdp(&port));
  return port;
}
