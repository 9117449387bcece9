#include "tests/support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/loopback_port.h"

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool HttpGet(int port, const std::string& path, int timeoutMs, std::string* body) {
  return HttpGet("127.0.0.1:" + std::to_string(port), path, timeoutMs, body);
}

bool HttpGet(const std::string& address, const std::string& path, int timeoutMs,
             std::string* body) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:9464" splits into "[::1]" and
  // 9464.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const int port = std::stoi(address.substr(colon + 1));
  std::string host = address.substr(0, colon);
  sockaddr_in v4 = Loopback(port);
  sockaddr_in6 v6 = {};
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&v4);
  socklen_t size = sizeof v4;
  if (host.size() > 2 && host.front() == '[') {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) {
      return false;
    }
    where = reinterpret_cast<const sockaddr*>(&v6);
    size = sizeof v6;
  } else if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
    return false;
  }
  const int s = socket(where->sa_family, SOCK_STREAM, 0);
  if (s < 0) return false;
  // Seconds and microseconds: 1500 ms gives 1 and 500,000.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string response;
  if (connect(s, where, size) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; SIGPIPE would by
    // default end the test process.
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      ssize_t n;
      while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
    }
  }
  close(s);
  const size_t headerEnd = response.find("\r\n\r\n");
  // Twelve characters reach through the status code. After a failed connect or send the response
  // is empty, fails both comparisons and leaves *body untouched.
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 &&
      response.compare(0, 12, "HTTP/1.0 200") != 0) {
    return false;
  }
  if (headerEnd == std::string::npos) return false;
  *body = response.substr(headerEnd + 4);
  return true;
}

int FreeLoopbackPort() { return ClaimLoopbackPort(); }
