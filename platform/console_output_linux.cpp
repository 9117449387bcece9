/*
 * Writes console text as unchanged bytes through the C stream.
 */
#include "platform/console_output.h"

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;

Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;

ConsoleWriteApi ConsoleWriteApiFor(std::FILE*) { return ConsoleWriteApi::kBytes; }

bool WriteConsoleText(std::FILE* stream, std::string_view text) {
  // A short write skips the flush; empty text still flushes (0 == 0).
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}
