// Text for a console in UTF-8, the encoding of every text the program makes.
#pragma once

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
