#include "gstserver/ntp_clock.h"

#include <chrono>

#include "gstserver/sntp_client.h"
#include "platform/debug_output.h"
#include "platform/file_time.h"

namespace {}  // namespace

NtpClock::NtpClock(const std::string& name, const std::string& host, uint16_t port,
                   const Clock& clock)
    : name(name), host(host), port(port), clock(clock) {
  Query(3, 130);
  thread = std::thread(&NtpClock::Poll, this);
}

NtpClock::~NtpClock() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

bool NtpClock::Now(int64_t* fileTime) const {
  const int64_t offset = offsetNs.load(std::memory_order_relaxed);
  if (offset == kNone) return false;
  *fileTime = (clock.MonotonicNs() + offset) / 100 + kFileTimeUnixEpoch;
  return true;
}

void NtpClock::Query(int queries, int timeoutMs) {
  SntpSample sample;
  std::string error;
  const std::string server = host.find(':') == std::string::npos
                                 ? host + ":" + std::to_string(port)
                                 : "[" + host + "]:" + std::to_string(port);
  if (SntpQuery(host, port, queries, timeoutMs, clock, &sample, &error)) {
    offsetNs.store(sample.offsetNs, std::memory_order_relaxed);
    if (failing) {
      DebugPrintf("gstserver: \"%s\": NTP server %s answers again\n", name.c_str(), server.c_str());
    }
    failing = false;
  } else if (!failing) {
    failing = true;
    DebugPrintf("gstserver: \"%s\": NTP server %s: %s\n", name.c_str(), server.c_str(),
                error.c_str());
  }
}

void NtpClock::Poll() {
  while (true) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, std::chrono::seconds(kPollSeconds), [this] { return stopping; })) {
        return;
      }
    }
    Query(4, 250);
  }
}
