#include <windows.h>

#include <cstdio>

#include "platform/console_output.h"

// The debugger sees every message; a console program also shows it on
// standard error (a window program has none, and the write goes nowhere).
void DebugOutputNative(const char* text) {
  OutputDebugStringA(text);
  WriteConsoleText(stderr, text);
}
