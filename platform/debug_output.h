// Debugger output: the stand-in for OutputDebugString. On Linux the text goes
// to standard error as it stands (callers end their messages with '\n').
#pragma once

#include "platform/printf_format.h"

void DebugOutput(const char* text);
void DebugPrintf(const char* format, ...) TIKLO_PRINTF_FORMAT(1, 2);

// Told of every text the debug output shows, after it is shown, on the
// thread that wrote it (any thread), one text at a time.
class DebugOutputHook {
 public:
  virtual void OnDebugOutput(const char* text) = 0;

 protected:
  ~DebugOutputHook() = default;
};

// Makes `hook` (none: null) the one hook and returns the one it replaces.
// Waits for a call of the hook it replaces that another thread is in, so
// that a hook taken away is never called again. A hook may write to the
// debug output itself: that text reaches it again, on the same thread.
DebugOutputHook* SetDebugOutputHook(DebugOutputHook* hook);
