#include <windows.h>

#include <cstdio>

// The debugger sees every message; a console program also shows it on
// standard error (a window program has none, and the write goes nowhere).
void DebugOutputNative(const char* text) {
  OutputDebugStringA(text);
  std::fputs(text, stderr);
  std::fflush(stderr);
}
