// A time source that follows an NTP server: the monotonic clock plus the
// offset last measured by SNTP. Reading it never touches the network and
// does not follow steps of the system clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

class NtpClock {
 public:
  static constexpr int kPollSeconds = 16;

  // Asks the server at once (a burst of 3 queries, at most about 0.4 s),
  // then every kPollSeconds on a thread of its own (4 queries, the one with
  // the least delay kept). A failure is reported once on the debug output,
  // naming `name` and the server, until an answer comes again. `clock`
  // must outlive the object.
  NtpClock(const std::string& name, const std::string& host, uint16_t port, const Clock& clock);
  // Stops and joins the thread (waits for a burst under way, at most 1 s).
  ~NtpClock();
  NtpClock(const NtpClock&) = delete;
  NtpClock& operator=(const NtpClock&) = delete;

  // The server's time now as a FILETIME value (100 ns since 1601); false
  // before the first answer. A few nanoseconds: one clock read.
  bool Now(int64_t* fileTime) const;

 private:
  void Query(int queries, int timeoutMs);
  void Poll();

  const std::string name;
  const std::string host;
  const uint16_t port;
  const Clock& clock;
  // NTP time (ns since 1970) minus the monotonic clock; kNone before an answer.
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> offsetNs{kNone};
  bool failing = false;  // a failure was reported and no answer came since; poll thread only
  std::mutex mutex;      // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};
