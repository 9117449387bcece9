#include "platform/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include "platform/debug_output.h"

namespace {
std::atomic<int> failedFiles{0};
}

int OutputFailureCount() { return failedFiles.load(); }

OutputFile::~OutputFile() { Close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      linesEnd_(std::exchange(other.linesEnd_, 0)),
      failed_(std::exchange(other.failed_, false)) {
  other.buffer_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    linesEnd_ = std::exchange(other.linesEnd_, 0);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

int OutputFile::Open(const char* path) {
  Close();
  // A link where the file should be would put the output wherever it points.
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // flock locks belong to the open file description, so a second open in this
  // process conflicts as well as one in another process: a denied share.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EACCES : errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  name_ = path;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  linesEnd_ = 0;
  failed_ = false;
  return 0;
}

void OutputFile::Write(std::string_view text) {
  if (fd_ < 0) return;
  while (!text.empty()) {
    const size_t lineBreak = text.find('\n');
    const size_t piece = lineBreak == std::string_view::npos ? text.size() : lineBreak;
    const size_t grown = lineBreak == std::string_view::npos ? piece : piece + 2;
    // Room is made by writing whole lines only; what still does not fit is
    // one line longer than the buffer, which then grows to hold it.
    if (buffer_.size() + grown > kBufferSize) Drain(linesEnd_);
    buffer_.append(text.data(), piece);
    if (lineBreak == std::string_view::npos) break;
    buffer_.append("\r\n", 2);
    linesEnd_ = buffer_.size();
    text.remove_prefix(piece + 1);
  }
}

void OutputFile::Print(const char* format, ...) {
  if (fd_ < 0) return;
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
    const ssize_t n = ::write(fd_, buffer_.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rest of these bytes are lost; a write of nothing would repeat.
      Fail(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.erase(0, size);
  linesEnd_ -= size < linesEnd_ ? size : linesEnd_;
}

void OutputFile::Fail(int err) {
  if (failed_) return;
  failed_ = true;
  ++failedFiles;
  DebugPrintf("Can't write file '%s': %s\n", name_.c_str(), std::strerror(err));
}

bool OutputFile::Flush() {
  if (fd_ < 0) return true;
  Drain(linesEnd_);
  return !failed_;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  Drain(buffer_.size());
  if (::close(fd_) != 0 && errno != EINTR) Fail(errno);  // also releases the lock
  fd_ = -1;
  return !failed_;
}
