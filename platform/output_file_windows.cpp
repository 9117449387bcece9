#include <io.h>
#include <share.h>

#include <algorithm>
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
  // Unbuffered: bytes that a failed write left in the stream's own buffer
  // would otherwise reach the file at the close, after it was cut back.
  std::setvbuf(opened, nullptr, _IONBF, 0);
  stream = opened;
  fd = _fileno(opened);
  return 0;
}

// One fwrite of whole lines. A failure cuts the file back to its length
// before this write: the text mode's CR LF make the bytes on disk no copy of
// `data`, so where a line of it ended is not known.
void OutputFile::WriteNative(const char* data, size_t size) {
  const __int64 before = _filelengthi64(fd);
  errno = 0;
  if (std::fwrite(data, 1, size, stream) != size || std::fflush(stream) != 0) {
    Fail(errno != 0 ? errno : EIO);
    std::clearerr(stream);
    if (before >= 0) _chsize_s(fd, before);
  }
}

void OutputFile::CloseNative() {
  if (std::fclose(stream) != 0) Fail(errno);
  stream = nullptr;
  fd = -1;
}

// The stream shares no delete access: the file cannot be deleted while open.
bool OutputFile::DeletedNative() const { return false; }

int64_t OutputFile::LinesOnDisk() const {
  std::u16string widePath;
  if (!Utf8ToUtf16(name, &widePath)) return -1;
  std::FILE* in = _wfsopen(reinterpret_cast<const wchar_t*>(widePath.c_str()), L"rb", _SH_DENYNO);
  if (in == nullptr) return -1;
  int64_t lines = 0;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
    lines += std::count(chunk, chunk + n, '\n');
  const bool failedRead = std::ferror(in) != 0;
  std::fclose(in);
  return failedRead ? -1 : lines;
}
