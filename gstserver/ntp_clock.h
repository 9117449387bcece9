// A time source that follows an NTP server: the monotonic clock plus the
// server's offset and rate, fitted by least squares to its last answers.
// Reading it never touches the network and does not follow steps of the
// system clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gstserver/server_events.h"
#include "gstserver/sntp_client.h"
#include "platform/clock.h"

// How often the server is asked. The interval starts at the shortest,
// doubles after every answer that agrees with the fit up to the longest,
// and falls back to the shortest when an answer disagrees (the server
// stepped or changed its rate) or no answer came.
struct NtpPolling {
  int64_t minIntervalMs = 8'000;
  int64_t maxIntervalMs = 64'000;
  int queries = 4;      // per poll; the answer with the least delay is kept
  int timeoutMs = 250;  // per query
};

class NtpClock {
 public:
  // Polls missed in a row after which the time is stale.
  static constexpr int kStaleAfterMisses = 4;
  // Answers the fit is made of.
  static constexpr size_t kFitSamples = 8;

  // Asks the server at once (a burst of 3 queries, at most about 0.4 s),
  // then by `polling` on a thread of its own. Messages on the debug output
  // name `name` and the server: the failure when the first burst gets no
  // time; the staleness after kStaleAfterMisses missed polls; the recovery
  // after either; a step of the server; a kiss-o'-death DENY or RSTR (no
  // more queries, no more time) or RATE (the interval doubled). Each is
  // also an event in `events` ("time_source_stale", "time_source_recovered",
  // "time_source_step", "time_source_refused", with "time_source": name),
  // as is every burst that got a reply without a usable time. `clock` and
  // `events` must outlive the object.
  NtpClock(const std::string& name, const std::string& host, uint16_t port, const Clock& clock,
           ServerEvents& events, const NtpPolling& polling = NtpPolling());
  // Stops and joins the thread (waits for a burst under way, at most
  // queries x timeoutMs).
  ~NtpClock();
  NtpClock(const NtpClock&) = delete;
  NtpClock& operator=(const NtpClock&) = delete;

  // The server's time now as a FILETIME value (100 ns since 1601); false
  // before the first answer, while stale and after a denial. One clock read
  // under an uncontended lock.
  bool Now(int64_t* fileTime) const;

 private:
  // NTP time minus the monotonic clock as a line through (atNs, offsetNs).
  struct Fit {
    int64_t atNs = 0;
    int64_t offsetNs = 0;
    double rate = 0;  // ns of offset per ns
    int64_t OffsetAt(int64_t ns) const;
  };

  void Burst(int queries, int timeoutMs);
  void AddSample(const SntpSample& sample);
  // Doubles the interval that was in use, and the shortest with it.
  void SlowDown(int64_t usedMs);
  void Poll();
  // The event's fields, with the time source's name.
  nlohmann::ordered_json Fields() const;

  const std::string name;
  const std::string host;
  const uint16_t port;
  const std::string server;  // host:port for messages
  const Clock& clock;
  ServerEvents& events;

  // The poll thread's own (the constructor's before it starts).
  NtpPolling polling;
  int64_t intervalMs;
  std::deque<SntpSample> samples;  // the fit's, oldest first
  Fit fit;
  int misses = 0;        // polls without an answer since the last answer
  bool failing = false;  // a failure or staleness was reported and no answer came since
  bool denied = false;
  std::string refusalSaid;  // the reason of the refusal last said, until a good answer

  mutable std::mutex timeMutex;  // guards the two below
  Fit published;
  bool hasTime = false;

  std::mutex mutex;  // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};
