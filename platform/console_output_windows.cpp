#include <io.h>
#include <windows.h>

#include <string>

#include "platform/console_output.h"

Utf8ConsoleOutput::Utf8ConsoleOutput() {
  // Without a console (a pipe, a file) there is no code page to set.
  const UINT earlier = GetConsoleOutputCP();
  if (earlier != 0 && earlier != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) earlierCodePage = earlier;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
  if (earlierCodePage != 0) SetConsoleOutputCP(earlierCodePage);
}

namespace {

// A window program's streams may have no descriptor (-2), which the
// runtime would take as a fault.
HANDLE HandleOf(std::FILE* stream) {
  const int fd = _fileno(stream);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

ConsoleWriteApi ConsoleWriteApiFor(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(stream), &mode) ? ConsoleWriteApi::kWide : ConsoleWriteApi::kBytes;
}

// The runtime's own output to a console reads the bytes in the process's
// 8-bit code page, not the console's, and garbles UTF-8 (Wine does so even
// with the console set to UTF-8); the wide API takes the characters as they are.
bool WriteConsoleText(std::FILE* stream, std::string_view text) {
  if (ConsoleWriteApiFor(stream) == ConsoleWriteApi::kBytes) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
  }
  // Whatever the stream still holds goes out first, in its order.
  if (std::fflush(stream) != 0) return false;
  std::string lines;
  lines.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\n') lines.push_back('\r');
    lines.push_back(c);
  }
  const int size = static_cast<int>(lines.size());
  std::wstring wide(
      static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, lines.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, lines.data(), size, wide.data(), static_cast<int>(wide.size()));
  const HANDLE console = HandleOf(stream);
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                       &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}
