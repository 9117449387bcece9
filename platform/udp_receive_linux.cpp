/*
 * Wraps the socket options for a receive buffer's size and drop count, and picks that count out of
 * a datagram's control message.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/udp_receive.h"

namespace {

int64_t ReceiveBufferBytes(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
  return size / 2;
}

}  // namespace

int64_t SetReceiveBufferBytes(int fd, int64_t askedBytes) {
  // The kernel doubles the value given; it takes an int.
  const int asked = static_cast<int>(std::min<int64_t>(askedBytes, (int64_t{1} << 30)));
  // The result is not needed: the size read back next tells what was granted.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int64_t granted = ReceiveBufferBytes(fd);
  // Forcing is tried only when the plain request fell short; if it is refused, the first grant
  // stands.
  if (granted < askedBytes &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) == 0) {
    granted = ReceiveBufferBytes(fd);
  }
  return granted;
}

bool EnableDropCount(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool DecodeDropCount(int level, int type, const void* data, size_t size, int64_t* drops) {
  if (level != SOL_SOCKET || type != SO_RXQ_OVFL || size < sizeof(uint32_t)) return false;
  uint32_t count = 0;
  // Copied bytewise, so `data` need not be aligned.
  std::memcpy(&count, data, sizeof count);
  *drops = count;
  return true;
}
