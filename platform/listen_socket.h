// Addresses for a TCP server: a host's addresses, and whether one can be
// listened on and why not. Linux only, as the metrics server that asks.
#pragma once

#include <string>
#include <vector>

// The numeric addresses ("127.0.0.1", "::1") `host` (a name or a numeric
// address, IPv6 without brackets) stands for, each once, in the resolver's
// order. False, with *error the resolver's reason, when it stands for none.
// A name may cost a lookup (DNS: up to the resolver's timeout).
bool ResolveListenHost(const std::string& host, std::vector<std::string>* addresses,
                       std::string* error);

// Binds a TCP socket to the numeric `address` and `port` and listens, as a
// server does (SO_REUSEADDR), then closes it: 0, with *taken the port bound
// (for port 0 the one the system chose), or the errno that stopped it.
int TryListen(const std::string& address, int port, int* taken);

// Why a server cannot listen, for errno `error` of bind or listen:
// "the port is in use", "no such address on this machine", ...
std::string ListenErrorText(int error);
