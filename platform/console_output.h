// Text for a console in UTF-8, the encoding of every text the program makes.
#pragma once

#include <cstdio>
#include <string_view>

// For its lifetime, a console that standard output writes to takes UTF-8:
// on Windows its output code page is set to UTF-8 and the earlier one
// restored at the end (the console outlives the program); on Linux
// terminals take UTF-8 already and nothing is done. Output to a pipe or
// file is UTF-8 bytes either way.
class Utf8ConsoleOutput {
 public:
  Utf8ConsoleOutput();
  ~Utf8ConsoleOutput();
  Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
  Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

 private:
  [[maybe_unused]] unsigned earlierCodePage = 0;  // Windows only; 0: nothing to restore
};

// How WriteConsoleText puts text out on a standard stream.
enum class ConsoleWriteApi {
  kBytes,  // UTF-8 bytes through the C stream: a file, a pipe, any Linux output
  kWide,   // a Windows console: UTF-16 through WriteConsoleW
};

// The API for `stream` (stdout or stderr) as it stands now. On Windows a
// console is told from a file or a pipe by GetConsoleMode; on Linux it is
// always kBytes. Costs a system call on Windows.
ConsoleWriteApi ConsoleWriteApiFor(std::FILE* stream);

// Writes UTF-8 `text` to `stream` (stdout or stderr) through the API above
// and flushes it; each '\n' ends a line as the OS does ("\r\n" on
// Windows). A console shows every character, whatever its code page; bytes
// that are not UTF-8 show as U+FFFD there. False when the output is gone
// (a closed pipe, a closed console).
bool WriteConsoleText(std::FILE* stream, std::string_view text);
