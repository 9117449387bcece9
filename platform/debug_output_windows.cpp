#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "platform/debug_output.h"

// The debugger sees every message; a console program also shows it on
// standard error (a window program has none, and the write goes nowhere).
void DebugOutput(const char* text) {
  OutputDebugStringA(text);
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void DebugPrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DebugOutput(text);
}
