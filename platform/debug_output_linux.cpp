/*
 * Sends debug text to standard error, flushed after each message.
 */
#include <cstdio>

void DebugOutputNative(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}
