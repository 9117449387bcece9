// A minimal HTTP/1.0 GET over loopback for the tests that talk to servers
// they started, bounded in time.
#pragma once

#include <string>

// The body of http://127.0.0.1:<port><path>; false when there is no answer
// with status 200 within timeoutMs.
bool HttpGet(int port, const std::string& path, int timeoutMs, std::string* body);
// The same of http://<address><path>, address "127.0.0.1:9464" or
// "[::1]:9464" (numeric, a loopback one).
bool HttpGet(const std::string& address, const std::string& path, int timeoutMs,
             std::string* body);

// A port on 127.0.0.1 for a server the test starts (ClaimLoopbackPort).
int FreeLoopbackPort();
