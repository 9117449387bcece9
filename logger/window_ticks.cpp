#include "logger/window_ticks.h"

#include <algorithm>

WindowTicks::WindowTicks(LoggerState& logger, LoggerWindow& window, const Clock& clock,
                         bool onServerThread)
    : logger(logger), window(window), clock(clock), serverThreadAllowed(onServerThread) {}

void WindowTicks::Start() { MoveToServer(); }

void WindowTicks::MoveToServer() {
  if (!serverThreadAllowed || !logger.TickOnServerThread()) return;
  onServer = true;
  window.StopTimer(kTickTimerId);
  lookDueNs = 0;
  Look();
}

void WindowTicks::TakeBack(bool hold) {
  if (hold) logger.HoldTicks();
  onServer = false;
  window.StopTimer(kWatchTimerId);
  // A stop has ended the ticks for good.
  if (logger.Logging()) window.StartTimer(kTickTimerId, kTickIntervalMs);
}

void WindowTicks::Look() {
  int64_t nextNs = 0;
  const ServerCalls::Watch look = logger.LookAtTicks(lookDueNs, &nextNs);
  if (look.kind != ServerCalls::Watch::kWatching) {
    // Taken from a call that overran: they go on here until it returns.
    // The server's thread could not wait for its ticks: they stay here.
    if (look.kind == ServerCalls::Watch::kWaitFailed) serverThreadAllowed = false;
    TakeBack(false);
    return;
  }
  lookDueNs = nextNs;
  const int64_t ms = (nextNs - clock.MonotonicNs() + 999999) / 1000000;
  window.StartTimer(kWatchTimerId, static_cast<uint32_t>(std::max<int64_t>(ms, 1)));
}

void WindowTicks::OnTimer(uint32_t id) {
  if (id == kWatchTimerId) {
    if (onServer) Look();
    return;
  }
  if (onServer) return;
  RunGuardedTick(logger);
  // Once a call left behind has returned, the ticks go back.
  MoveToServer();
}
