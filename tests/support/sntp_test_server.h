// An SNTP server on 127.0.0.1 for tests: answers every client query with
// the system clock shifted by a chosen offset and running at a chosen rate,
// from a thread of its own; or with a chosen fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

enum class SntpFault {
  kNone,
  kSilent,        // reads queries, answers none
  kZeroTransmit,  // transmit timestamp 0
  kZeroReceive,   // receive timestamp 0
  kWrongOrigin,   // an origin timestamp other than the query's
  kDeny,          // kiss-o'-death "DENY"
  kRstr,          // kiss-o'-death "RSTR"
  kRate,          // kiss-o'-death "RATE"
  kLeap3,         // leap indicator 3 (not synchronised)
  kVersion1,      // NTP version 1
  kVersion5,      // NTP version 5
  kStratum16,     // stratum 16 (not synchronised)
  kOtherPort,     // a good answer, sent from another port
};

class SntpTestServer {
 public:
  // Binds a port of the system's choice; throws when it cannot. Its time
  // is the system time plus offsetNs, running ppm parts per million fast
  // from now on.
  explicit SntpTestServer(int64_t offsetNs, double ppm = 0);
  // Stops the thread and closes the sockets.
  ~SntpTestServer();
  SntpTestServer(const SntpTestServer&) = delete;
  SntpTestServer& operator=(const SntpTestServer&) = delete;

  uint16_t Port() const { return port; }
  // Queries answered (with a time or a fault), and queries received.
  int Answered() const { return answered; }
  int Received() const { return received; }
  // CLOCK_MONOTONIC (ns) at each query received, oldest first.
  std::vector<int64_t> QueryTimes() const;

  void SetFault(SntpFault value) { fault = value; }
  // Moves the server's time by stepNs at once.
  void Step(int64_t stepNs) { offsetNs += stepNs; }
  // The server's time (ns since 1970) at the system time realtimeNs.
  int64_t TimeAt(int64_t realtimeNs) const;

 private:
  void Serve();

  std::atomic<int64_t> offsetNs;
  const double ppm;
  const int64_t startNs;  // system time at which the rate starts
  std::atomic<SntpFault> fault{SntpFault::kNone};
  int fd = -1;
  int otherFd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::atomic<int> received{0};
  mutable std::mutex mutex;  // guards queryTimes
  std::vector<int64_t> queryTimes;
  std::thread thread;
};

// The system time, ns since 1970.
int64_t RealtimeNs();

// A UDP socket bound to a port of the system's choice on 127.0.0.1, which
// goes to *port; throws when it cannot.
int BindLoopbackUdp(uint16_t* port);
// A UDP port on 127.0.0.1 for a process that must bind it itself, no other
// test's while this process lives (ClaimLoopbackPort). Odd: the live-media
// server reads RTCP on the port after an even RTP port.
uint16_t FreeUdpPort();
// An even UDP port on 127.0.0.1 claimed with the one after it (its RTCP
// port), as FreeUdpPort.
uint16_t FreeRtpPort();
