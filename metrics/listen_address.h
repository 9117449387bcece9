// The address a metrics server is asked to listen on, as --metrics and the
// window's Metrics setting give it. Pure.
#pragma once

#include <optional>
#include <string>

struct ListenAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 one without brackets
  int port = 0;      // 0: any free one
};

// "HOST:PORT" or "[IPV6]:PORT" with a port from 0 to 65535; none for any
// other text, such as a bare port (a server listens on the address named
// only).
std::optional<ListenAddress> ParseListenAddress(const std::string& text);
bool IsListenAddress(const std::string& text);

// "127.0.0.1:9464" or "[::1]:9464" for a numeric address and a port.
std::string EndpointText(const std::string& address, int port);
