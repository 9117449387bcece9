// Socket addresses from and to their numeric texts, for platform's TCP
// units (Linux). Pure.
#pragma once

#include <sys/socket.h>

#include <string>

// "127.0.0.1" or "::1" (no brackets, no port); "" for another family.
std::string NumericAddress(const sockaddr* address);

// The IPv4 or IPv6 socket address of numeric `address` and `port`; false
// when the text is neither.
bool ToSocketAddress(const std::string& address, int port, sockaddr_storage* out, socklen_t* size);

// The port of an IPv4 or IPv6 address; 0 for another family.
int SocketPort(const sockaddr* address);
