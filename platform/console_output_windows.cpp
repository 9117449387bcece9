#include <windows.h>

#include "platform/console_output.h"

Utf8ConsoleOutput::Utf8ConsoleOutput() {
  // Without a console (a pipe, a file) there is no code page to set.
  const UINT earlier = GetConsoleOutputCP();
  if (earlier != 0 && earlier != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) earlierCodePage = earlier;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
  if (earlierCodePage != 0) SetConsoleOutputCP(earlierCodePage);
}
