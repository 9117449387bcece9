/*
 * Writes the text to standard error unchanged and flushes it at once.
 */
#include <cstdio>

#include "platform/debug_output.h"

void DebugOutput(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}
