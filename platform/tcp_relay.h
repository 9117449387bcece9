// Carries TCP connections made to some addresses on to a port of
// 127.0.0.1, for a server that cannot listen there itself (Debian's web
// server library has no IPv6). Linux only, as the metrics server that uses
// it. One thread of its own; not copyable.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TcpRelay {
 public:
  // Listens on each numeric address (IPv4 or IPv6) at `port` and carries
  // every connection to 127.0.0.1:targetPort, both ways, until either end
  // closes. None, with *address the one that failed and *error its errno,
  // when one cannot be listened on.
  static std::unique_ptr<TcpRelay> Start(const std::vector<std::string>& addresses, int port,
                                         int targetPort, std::string* address, int* error);
  // Stops listening and closes every connection it carries.
  virtual ~TcpRelay() = default;
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

 protected:
  TcpRelay() = default;
};
