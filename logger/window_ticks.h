// The ticks of a window front: on the device server's thread, which waits
// for each tick's deadline and makes the server calls itself (one wake-up a
// tick, no hand-off), while the window's thread looks at them from a timer
// of its own (kWatchTimerId) at most once a second. When a call has overrun
// the tick's wait, the look takes the ticks back onto the window's tick
// timer (each tick's calls then handed to the server's thread and waited
// for, as LoggerState::OnTick says), and they go back once that call has
// returned. Everything here runs on the window's thread.
#pragma once

#include <cstdint>

#include "logger/logger_state.h"
#include "logger/logger_window.h"

class WindowTicks {
 public:
  // `logger`, `window` and `clock` must outlive the object. With
  // `onServerThread` false every tick stays on the window's timer: for a
  // clock that does not really wait (a test's).
  WindowTicks(LoggerState& logger, LoggerWindow& window, const Clock& clock, bool onServerThread);
  WindowTicks(const WindowTicks&) = delete;
  WindowTicks& operator=(const WindowTicks&) = delete;

  // Once StartLogging has succeeded (its tick timer runs): moves the ticks
  // to the server's thread where they can go.
  void Start();
  // A timer event of the window: a look at kWatchTimerId, a tick at any
  // other while the ticks are the window's (none while the server's thread
  // runs them: the message was left from before they went).
  void OnTimer(uint32_t id);
  // Runs `change` (the window's settings, which the ticks read) with the
  // ticks on the window's thread, then hands them back.
  template <typename Change>
  void Hold(Change change) {
    const bool held = onServer;
    if (held) TakeBack(true);
    change();
    if (held) MoveToServer();
  }
  // Whether the server's thread runs the ticks now.
  bool OnServerThread() const { return onServer; }

 private:
  void MoveToServer();
  // The ticks come back onto the window's timer; `hold`: taken for a
  // change of settings, else found taken by a look.
  void TakeBack(bool hold);
  void Look();

  LoggerState& logger;
  LoggerWindow& window;
  const Clock& clock;
  bool serverThreadAllowed;  // false also once the server's thread could not wait
  bool onServer = false;
  int64_t lookDueNs = 0;  // when the next look is due, monotonic; 0: none yet
};
