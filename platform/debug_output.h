// Debugger output: the stand-in for OutputDebugString. On Linux the text goes
// to standard error as it stands (callers end their messages with '\n').
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/printf_format.h"

void DebugOutput(const char* text);
void DebugPrintf(const char* format, ...) TIKLO_PRINTF_FORMAT(1, 2);

// What a debug line says, as an event of the run's journal names it
// (docs/journal.md): for code below the logger, which knows no journal.
struct DebugEventField {
  const char* name;
  std::string text;                 // when number is none
  std::optional<long long> number;  // a whole number
};
struct DebugEvent {
  const char* name;
  std::vector<DebugEventField> fields;
};

// Shows the formatted line as DebugPrintf does; a hook is told of it as
// `event` (OnDebugEvent) instead of as a bare text.
void DebugEventPrintf(const DebugEvent& event, const char* format, ...) TIKLO_PRINTF_FORMAT(2, 3);

// Told of every text the debug output shows, after it is shown, on the
// thread that wrote it (any thread), one text at a time.
class DebugOutputHook {
 public:
  virtual void OnDebugOutput(const char* text) = 0;
  // A text said as an event; by default the text alone.
  virtual void OnDebugEvent(const DebugEvent& event, const char* text) {
    (void)event;
    OnDebugOutput(text);
  }

 protected:
  ~DebugOutputHook() = default;
};

// Makes `hook` (none: null) the one hook and returns the one it replaces.
// Waits for a call of the hook it replaces that another thread is in, so
// that a hook taken away is never called again. A hook may write to the
// debug output itself: that text reaches it again, on the same thread.
DebugOutputHook* SetDebugOutputHook(DebugOutputHook* hook);
