#include "gstserver/ntp_clock.h"

#include <chrono>

#include "gstserver/sntp_client.h"
#include "platform/debug_output.h"

namespace {

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

}  // namespace

NtpClock::NtpClock(const std::string& name, const std::string& host, uint16_t port,
                   const Clock& clock)
    : name_(name), host_(host), port_(port), clock_(clock) {
  Query(3, 130);
  thread_ = std::thread(&NtpClock::Poll, this);
}

NtpClock::~NtpClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool NtpClock::Now(int64_t* fileTime) const {
  const int64_t offset = offsetNs_.load(std::memory_order_relaxed);
  if (offset == kNone) return false;
  *fileTime = (clock_.MonotonicNs() + offset) / 100 + kUnixEpochAsFileTime;
  return true;
}

void NtpClock::Query(int queries, int timeoutMs) {
  SntpSample sample;
  std::string error;
  const std::string server = host_.find(':') == std::string::npos
                                 ? host_ + ":" + std::to_string(port_)
                                 : "[" + host_ + "]:" + std::to_string(port_);
  if (SntpQuery(host_, port_, queries, timeoutMs, clock_, &sample, &error)) {
    offsetNs_.store(sample.offsetNs, std::memory_order_relaxed);
    if (failing_) {
      DebugPrintf("gstserver: \"%s\": NTP server %s answers again\n", name_.c_str(),
                  server.c_str());
    }
    failing_ = false;
  } else if (!failing_) {
    failing_ = true;
    DebugPrintf("gstserver: \"%s\": NTP server %s: %s\n", name_.c_str(), server.c_str(),
                error.c_str());
  }
}

void NtpClock::Poll() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::seconds(kPollSeconds), [this] { return stopping_; })) {
        return;
      }
    }
    Query(4, 250);
  }
}
