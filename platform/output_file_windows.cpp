#include <share.h>

#include <cerrno>
#include <cstdio>

#include "platform/output_file.h"
#include "platform/utf16.h"

// The stream is in text mode: it turns each '\n' into "\r\n" itself.
const std::string_view OutputFile::kLineEnd = "\n";

int OutputFile::OpenNative(const char* path) {
  // Names are UTF-8; the 8-bit API would read them in the process code page.
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return EINVAL;
  // A share violation (another open that writes) fails with EACCES.
  std::FILE* opened = _wfsopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"at", _SH_DENYWR);
  if (opened == nullptr) return errno;
  stream = opened;
  fd = _fileno(opened);
  return 0;
}

// One fwrite of whole lines, then the stream is flushed to the file.
void OutputFile::WriteNative(const char* data, size_t size) {
  errno = 0;
  if (std::fwrite(data, 1, size, stream) != size || std::fflush(stream) != 0) {
    // The rest of these bytes are lost.
    Fail(errno != 0 ? errno : EIO);
    std::clearerr(stream);
  }
}

void OutputFile::CloseNative() {
  if (std::fclose(stream) != 0) Fail(errno);
  stream = nullptr;
  fd = -1;
}
