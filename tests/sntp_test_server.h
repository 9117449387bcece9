// An SNTP server on 127.0.0.1 for tests: answers every client query with
// the system clock shifted by a chosen offset, from a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class SntpTestServer {
 public:
  // Binds a port of the system's choice; throws when it cannot.
  explicit SntpTestServer(int64_t offsetNs);
  // Stops the thread and closes the socket.
  ~SntpTestServer();
  SntpTestServer(const SntpTestServer&) = delete;
  SntpTestServer& operator=(const SntpTestServer&) = delete;

  uint16_t Port() const { return port; }
  int Answered() const { return answered; }

 private:
  void Serve();

  int64_t offsetNs;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::thread thread;
};

// A UDP socket bound to a port of the system's choice on 127.0.0.1, which
// goes to *port; throws when it cannot.
int BindLoopbackUdp(uint16_t* port);
// A UDP port on 127.0.0.1 that was free a moment ago, for a process that
// must bind it itself.
uint16_t FreeUdpPort();
