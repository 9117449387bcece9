#include "gstserver/stall_watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int64_t kBeatNs = 100'000'000;
constexpr int64_t kStallNs = 200'000'000;

struct Watch {
  std::mutex lifecycle;  // a holder coming or going, the thread's start and join included
  std::mutex mutex;
  std::condition_variable changed;
  int holders = 0;
  bool stopping = false;
  std::thread thread;
  int64_t beatNs = 0;  // the thread's last wake-up
  bool stalled = false;
  int64_t stallStartNs = 0;
  int64_t stallEndNs = 0;
};

// Never destroyed: a server left behind in a call at the process's exit may
// still hold the watch, and a joinable thread destroyed then would abort.
Watch& Shared() {
  static Watch& watch = *new Watch;
  return watch;
}

void Beat(const Clock* clock) {
  Watch& w = Shared();
  std::unique_lock lock(w.mutex);
  while (!w.stopping) {
    w.changed.wait_for(lock, std::chrono::nanoseconds(kBeatNs), [&] { return w.stopping; });
    const int64_t nowNs = clock->MonotonicNs();
    if (nowNs - w.beatNs >= kStallNs) {
      w.stalled = true;
      w.stallStartNs = w.beatNs;
      w.stallEndNs = nowNs;
    }
    w.beatNs = nowNs;
  }
}

}  // namespace

StallWatch::StallWatch(const Clock& clock) {
  Watch& w = Shared();
  std::lock_guard life(w.lifecycle);
  std::lock_guard lock(w.mutex);
  if (w.holders++ == 0) {
    w.stopping = false;
    w.beatNs = clock.MonotonicNs();
    w.thread = std::thread(Beat, &clock);
  }
}

StallWatch::~StallWatch() {
  Watch& w = Shared();
  std::lock_guard life(w.lifecycle);
  std::thread ending;
  {
    std::lock_guard lock(w.mutex);
    if (--w.holders > 0) return;
    w.stopping = true;
    ending = std::move(w.thread);
  }
  w.changed.notify_all();
  ending.join();
}

bool StallWatch::LastStall(int64_t nowNs, int64_t* startNs, int64_t* endNs) const {
  Watch& w = Shared();
  std::lock_guard lock(w.mutex);
  if (nowNs - w.beatNs >= kStallNs) {
    *startNs = w.beatNs;
    *endNs = nowNs;
    return true;
  }
  *startNs = w.stallStartNs;
  *endNs = w.stallEndNs;
  return w.stalled;
}
