#include <share.h>

#include <cerrno>
#include <cstdio>

#include "platform/output_file.h"

// The stream is in text mode: it turns each '\n' into "\r\n" itself.
const std::string_view OutputFile::kLineEnd = "\n";

int OutputFile::OpenNative(const char* path) {
  // A share violation (another open that writes) fails with EACCES.
  std::FILE* opened = _fsopen(path, "at", _SH_DENYWR);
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
