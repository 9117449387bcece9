#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/debug_output.h"

namespace {
std::atomic<int> failedFiles{0};
}

int OutputFailureCount() { return failedFiles.load(); }

OutputFile::~OutputFile() { Close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      name(std::move(other.name)),
      buffer(std::move(other.buffer)),
      linesEnd(std::exchange(other.linesEnd, 0)),
      failed(std::exchange(other.failed, false)) {
  other.buffer.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    name = std::move(other.name);
    buffer = std::move(other.buffer);
    other.buffer.clear();
    linesEnd = std::exchange(other.linesEnd, 0);
    failed = std::exchange(other.failed, false);
  }
  return *this;
}

int OutputFile::Open(const char* path) {
  Close();
  // A link where the file should be would put the output wherever it points.
  const int opened = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (opened < 0) return errno;
  // flock locks belong to the open file description, so a second open in this
  // process conflicts as well as one in another process: a denied share.
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EACCES : errno;
    ::close(opened);
    return err;
  }
  fd = opened;
  name = path;
  buffer.clear();
  buffer.reserve(kBufferSize);
  linesEnd = 0;
  failed = false;
  return 0;
}

void OutputFile::Write(std::string_view text) {
  if (fd < 0) return;
  while (!text.empty()) {
    const size_t lineBreak = text.find('\n');
    const size_t piece = lineBreak == std::string_view::npos ? text.size() : lineBreak;
    const size_t grown = lineBreak == std::string_view::npos ? piece : piece + 2;
    // Room is made by writing whole lines only; what still does not fit is
    // one line longer than the buffer, which then grows to hold it.
    if (buffer.size() + grown > kBufferSize) Drain(linesEnd);
    buffer.append(text.data(), piece);
    if (lineBreak == std::string_view::npos) break;
    buffer.append("\r\n", 2);
    linesEnd = buffer.size();
    text.remove_prefix(piece + 1);
  }
}

void OutputFile::Print(const char* format, ...) {
  if (fd < 0) return;
  char local[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    Write(std::string_view(local, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  Write(big);
}

void OutputFile::Drain(size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buffer.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rest of these bytes are lost; a write of nothing would repeat.
      Fail(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  buffer.erase(0, size);
  linesEnd -= size < linesEnd ? size : linesEnd;
}

void OutputFile::Fail(int err) {
  if (failed) return;
  failed = true;
  ++failedFiles;
  DebugPrintf("Can't write file '%s': %s\n", name.c_str(), std::strerror(err));
}

bool OutputFile::Flush() {
  if (fd < 0) return true;
  Drain(linesEnd);
  return !failed;
}

bool OutputFile::Close() {
  if (fd < 0) return true;
  Drain(buffer.size());
  if (::close(fd) != 0 && errno != EINTR) Fail(errno);  // also releases the lock
  fd = -1;
  return !failed;
}
