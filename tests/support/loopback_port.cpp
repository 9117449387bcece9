#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr int kFirstPort = 20000;  // even
constexpr char kFolder[] = "/tmp/tiklo-test-ports";

// The lowest port the kernel gives a socket bound to port 0.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > kFirstPort ? low : 32768;
}

bool Bindable(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Claims `port` (its lock file held from now on); false when another test
// holds it or it cannot be bound now.
bool Claim(uint16_t port) {
  const std::string name = std::string(kFolder) + "/" + std::to_string(port);
  const int lock = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return false;
  if (flock(lock, LOCK_EX | LOCK_NB) == 0 && Bindable(SOCK_DGRAM, port) &&
      Bindable(SOCK_STREAM, port)) {
    return true;  // the lock stays held until the process exits
  }
  close(lock);
  return false;
}

// The first port from a start of this process's own, of `step`, for which
// claim(port) holds.
template <typename ClaimFn>
uint16_t FirstClaimed(int step, ClaimFn claim) {
  mkdir(kFolder, 01777);
  const int count = (EphemeralLow() - 1 - kFirstPort) / 2 * 2;
  // Each process starts elsewhere, so that claims seldom meet.
  const int start = static_cast<int>(getpid() * 7919 % count) / 2 * 2;
  for (int i = 0; i < count; i += step) {
    const auto port = static_cast<uint16_t>(kFirstPort + (start + i) % count);
    if (claim(port)) return port;
  }
  throw std::runtime_error("no loopback port left to claim");
}

}  // namespace

uint16_t ClaimLoopbackPort(PortParity parity) {
  if (parity == PortParity::kOdd) {
    return FirstClaimed(2, [](uint16_t even) { return Claim(static_cast<uint16_t>(even + 1)); }) +
           1;
  }
  return FirstClaimed(1, Claim);
}

uint16_t ClaimLoopbackPortPair() {
  return FirstClaimed(2, [](uint16_t even) {
    return Claim(even) && Claim(static_cast<uint16_t>(even + 1));
  });
}
