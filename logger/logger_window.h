// What the logger needs from the window that runs it: the tick timer and the
// status text. The dialog, the console front end and the tests implement it.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kTickTimerId = 101;
constexpr uint32_t kTickIntervalMs = 20;
// A window whose ticks run on the server's thread looks at them with this
// timer (logger/window_ticks.h).
constexpr uint32_t kWatchTimerId = 102;

class LoggerWindow {
 public:
  // Timer `id` fires every `intervalMs`; each firing of kTickTimerId runs
  // the tick. Starting a running timer sets its interval anew.
  virtual void StartTimer(uint32_t id, uint32_t intervalMs) = 0;
  virtual void StopTimer(uint32_t id) = 0;
  // The status text, 8-bit, lines separated by "\r\n".
  virtual void SetStatusText(const std::string& text) = 0;

 protected:
  ~LoggerWindow() = default;
};
