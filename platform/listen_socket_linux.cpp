/*
 * Turns a host into numeric addresses, tries one by really binding and listening on it, and words
 * the errno that results. TryListen takes an address as text, the form ResolveListenHost yields,
 * and its nonzero result is what ListenErrorText takes. No state is kept between calls.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/listen_socket.h"
#include "platform/socket_address.h"

bool ResolveListenHost(const std::string& host, std::vector<std::string>* addresses,
                       std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it drops ::1 on a machine whose only IPv6 address is
  // loopback's, which is served like any other.
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0) {
    *error = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
    return false;
  }
  addresses->clear();
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    const std::string text = NumericAddress(entry->ai_addr);
    if (!text.empty() &&
        std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  freeaddrinfo(found);
  if (addresses->empty()) *error = "no IPv4 or IPv6 address";
  return !addresses->empty();
}

int TryListen(const std::string& address, int port, int* taken) {
  sockaddr_storage where = {};
  socklen_t size = 0;
  if (!ToSocketAddress(address, port, &where, &size)) return EINVAL;
  const int s = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  const int on = 1;
  // Connections of an earlier server still in TIME_WAIT would otherwise make the port look taken.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int error = 0;
  // The first call to fail ends the chain, so errno is its own; it is saved before close can
  // change it. getsockname overwrites `where`, which turns a requested port 0 into the chosen one.
  if (bind(s, reinterpret_cast<const sockaddr*>(&where), size) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    error = errno;
  } else {
    *taken = SocketPort(reinterpret_cast<const sockaddr*>(&where));
  }
  close(s);
  return error;
}

std::string ListenErrorText(int error) {
  switch (error) {
    case EADDRINUSE:
      return "the port is in use";
    case EADDRNOTAVAIL:
      return "no such address on this machine";
    case EACCES:
      return "permission denied (a port below 1024 needs root)";
    case EAFNOSUPPORT:
      return "this machine has no IPv6";
    default:
      return std::strerror(error);
  }
}
