/*
 * Keeps a line that turns the monotonic clock into the NTP server's time. The constructor and then
 * the poll thread run Burst, which queries the server, feeds the best answer through AddSample
 * into the private fit and copies that fit to `published` under timeMutex, where Now reads it from
 * other threads. Samples, fit, interval and failure flags need no lock, since the constructor
 * touches them only before the thread starts. Answers and misses also set how long Poll waits
 * before the next burst.
 */
#include "gstserver/ntp_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/file_time.h"

namespace {

constexpr int kFirstQueries = 3;
constexpr int kFirstTimeoutMs = 130;
// What an answer may differ from the fit beyond the two measurements'
// own uncertainty (half their delay) before the server counts as moved.
constexpr int64_t kAgreeNs = 1'000'000;
// RATE never pushes the interval beyond about a day and a half.
constexpr int64_t kLongestIntervalMs = int64_t{131'072} * 1000;

std::string ServerText(const std::string& host, uint16_t port) {
  return host.find(':') == std::string::npos ? host + ":" + std::to_string(port)
                                             : "[" + host + "]:" + std::to_string(port);
}

}  // namespace

// Only the distance from atNs goes through double, so the large absolute offset keeps its whole
// nanoseconds.
int64_t NtpClock::Fit::OffsetAt(int64_t ns) const {
  return offsetNs + std::llround(rate * static_cast<double>(ns - atNs));
}

NtpClock::NtpClock(const std::string& name, const std::string& host, uint16_t port,
                   const Clock& clock, ServerEvents& events, const NtpPolling& polling)
    : name(name),
      host(host),
      port(port),
      server(ServerText(host, port)),
      clock(clock),
      events(events),
      polling(polling),
      intervalMs(polling.minIntervalMs) {
  // Runs on the constructing thread, so Now may already succeed when the constructor returns; the
  // thread must start after it because both use the unlocked state.
  Burst(kFirstQueries, kFirstTimeoutMs);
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
  Fit now;
  {
    std::lock_guard lock(timeMutex);
    if (!hasTime) return false;
    now = published;
  }
  // Read after the lock is released, on a copied fit, so offset and rate always belong together.
  const int64_t monotonicNs = clock.MonotonicNs();
  *fileTime = (monotonicNs + now.OffsetAt(monotonicNs)) / 100 + kFileTimeUnixEpoch;
  return true;
}

nlohmann::ordered_json NtpClock::Fields() const { return {{"time_source", name}}; }

void NtpClock::Burst(int queries, int timeoutMs) {
  // Kept because an answer or a miss below may change intervalMs, while SlowDown must double the
  // interval that provoked the RATE.
  const int64_t usedMs = intervalMs;
  const SntpBurst burst = SntpQuery(host, port, queries, timeoutMs, clock);
  nlohmann::ordered_json refusal = Fields();
  if (burst.refused > 0) {
    refusal["reason"] = burst.refusedReason;
    refusal["why"] = burst.refusedWhy;
    refusal["replies"] = burst.refused;
  }
  if (burst.denied || burst.slowDown) refusal["reason"] = burst.kiss;
  if (burst.denied) {
    // The server's last word: no time from it any more, and one message.
    denied = true;
    {
      std::lock_guard lock(timeMutex);
      hasTime = false;
    }
    events.Say("time_source_refused", std::move(refusal),
               FormatLine("gstserver: \"%s\": NTP server %s: %s\n", name.c_str(), server.c_str(),
                          burst.error.c_str()));
    return;
  }
  // RATE is said with the interval it leads to, below; bad replies once
  // until the server answers well again or refuses otherwise.
  if (burst.refused > 0 && !burst.slowDown && burst.refusedReason != refusalSaid) {
    refusalSaid = burst.refusedReason;
    events.Add("time_source_refused", refusal);
  }
  // A burst mixing a good answer with bad replies leaves the reason standing, so the same refusal
  // is not repeated at every poll.
  if (burst.answered && burst.refused == 0) refusalSaid.clear();
  if (burst.answered) {
    if (failing) {
      events.Say("time_source_recovered", Fields(),
                 FormatLine("gstserver: \"%s\": NTP server %s answers again\n", name.c_str(),
                            server.c_str()));
    }
    failing = false;
    misses = 0;
    AddSample(burst.best);
    // Locked only after the fitting is done, so readers never wait for the arithmetic.
    std::lock_guard lock(timeMutex);
    published = fit;
    hasTime = true;
  } else {
    ++misses;
    intervalMs = polling.minIntervalMs;
    // Empty only before the first answer, as AddSample always leaves at least one sample.
    if (samples.empty()) {
      // No time yet: say why at once.
      if (!failing && !burst.slowDown) {
        events.Say("time_source_stale", Fields(),
                   FormatLine("gstserver: \"%s\": NTP server %s: %s\n", name.c_str(),
                              server.c_str(), burst.error.c_str()));
        failing = true;
      }
    } else if (misses == kStaleAfterMisses && !failing) {
      // Until then the fit carries the time; from now on it would be a guess.
      {
        std::lock_guard lock(timeMutex);
        hasTime = false;
      }
      events.Say("time_source_stale", Fields(),
                 FormatLine("gstserver: \"%s\": NTP server %s: no answer to %d polls (%s): time "
                            "stale, none given until it answers\n",
                            name.c_str(), server.c_str(), kStaleAfterMisses, burst.error.c_str()));
      failing = true;
    }
  }
  // Comes after the answer or miss was handled, since it overrides the interval they chose.
  if (burst.slowDown) {
    SlowDown(usedMs);
    events.Say("time_source_refused", std::move(refusal),
               FormatLine("gstserver: \"%s\": NTP server %s: kiss-o'-death \"RATE\": polling "
                          "every %.3f s\n",
                          name.c_str(), server.c_str(), static_cast<double>(intervalMs) / 1000));
  }
}

void NtpClock::AddSample(const SntpSample& sample) {
  if (!samples.empty()) {
    int64_t fitDelayNs = 0;
    for (const SntpSample& s : samples) fitDelayNs = std::max(fitDelayNs, s.delayNs);
    const int64_t residualNs = sample.offsetNs - fit.OffsetAt(sample.atNs);
    // With a delay of 10 ms now and 20 ms as the largest in the fit, a residual up to 15 + 1 = 16
    // ms still agrees.
    if (std::llabs(residualNs) > (sample.delayNs + fitDelayNs) / 2 + kAgreeNs) {
      intervalMs = polling.minIntervalMs;
      // With one answer only its rate may have been wrong; with more the
      // server stepped: start over from this answer, its rate kept.
      if (samples.size() >= 2) {
        samples.clear();
        nlohmann::ordered_json fields = Fields();
        fields["size_ms"] = static_cast<double>(residualNs) / 1e6;
        events.Say("time_source_step", std::move(fields),
                   FormatLine("gstserver: \"%s\": NTP server %s: its time moved by %+.3f ms\n",
                              name.c_str(), server.c_str(), static_cast<double>(residualNs) / 1e6));
      }
    } else {
      // By default 8, 16, 32, then 64 s; the inner max keeps an agreeing answer from ever
      // shortening the interval.
      intervalMs = std::min(intervalMs * 2, std::max(polling.maxIntervalMs, intervalMs));
    }
  }
  samples.push_back(sample);
  if (samples.size() > kFitSamples) samples.pop_front();

  // Least squares around the newest answer, in doubles of small values.
  const SntpSample& last = samples.back();
  fit.atNs = last.atNs;
  // One point gives no slope, so fit.rate stays as it was: 0 at first, the previous rate after a
  // step.
  if (samples.size() == 1) {
    fit.offsetNs = last.offsetNs;
    return;
  }
  double meanX = 0;
  double meanY = 0;
  for (const SntpSample& s : samples) {
    meanX += static_cast<double>(s.atNs - last.atNs);
    meanY += static_cast<double>(s.offsetNs - last.offsetNs);
  }
  const double n = static_cast<double>(samples.size());
  meanX /= n;
  meanY /= n;
  double sxx = 0;
  double sxy = 0;
  for (const SntpSample& s : samples) {
    const double x = static_cast<double>(s.atNs - last.atNs) - meanX;
    const double y = static_cast<double>(s.offsetNs - last.offsetNs) - meanY;
    sxx += x * x;
    sxy += x * y;
  }
  // Samples all taken at the same instant have no spread; the old rate then stands instead of a
  // division by zero.
  if (sxx > 0) fit.rate = sxy / sxx;
  // The line's value at x = 0, the newest answer's time, which is where atNs was put.
  fit.offsetNs = last.offsetNs + std::llround(meanY - fit.rate * meanX);
}

void NtpClock::SlowDown(int64_t usedMs) {
  // The shortest interval itself rises, so later misses or disagreements cannot return to the pace
  // the server refused: a RATE at 16 s makes 32 s the new floor.
  polling.minIntervalMs = std::min(usedMs * 2, kLongestIntervalMs);
  polling.maxIntervalMs = std::max(polling.maxIntervalMs, polling.minIntervalMs);
  intervalMs = polling.minIntervalMs;
}

void NtpClock::Poll() {
  // Burst sets `denied` on this thread or before it starts, so it is read without a lock; a denial
  // ends the thread and the destructor just joins it.
  while (!denied) {
    {
      std::unique_lock lock(mutex);
      // The predicate is checked under the mutex before sleeping, so a stop set during a burst
      // ends the loop without another wait.
      if (wake.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stopping; })) {
        return;
      }
    }
    Burst(polling.queries, polling.timeoutMs);
  }
}
