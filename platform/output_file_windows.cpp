#include <share.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/output_file.h"
#include "platform/utf16.h"

// The stream is in text mode: it turns each '\n' into "\r\n" itself.
const std::string_view OutputFile::kLineEnd = "\n";

int OutputFile::OpenNative(const char* path) {
  // The 8-bit names are UTF-8; an 8-bit path would be read in the process's
  // code page, so every character beyond ASCII would be mangled on disk.
  std::u16string widePath;
  if (!Utf8ToUtf16(path, &widePath)) return EINVAL;
  // A share violation (another open that writes) fails with EACCES.
  std::FILE* opened =
      _wfsopen(reinterpret_cast<const wchar_t*>(widePath.c_str()), L"at", _SH_DENYWR);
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
