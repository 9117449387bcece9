#include "platform/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

OutputFile::~OutputFile() { Close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), used_(other.used_) {
  other.fd_ = -1;
  other.used_ = 0;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    other.fd_ = -1;
    other.used_ = 0;
  }
  return *this;
}

int OutputFile::Open(const char* path) {
  Close();
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // flock locks belong to the open file description, so a second open in this
  // process conflicts as well as one in another process: a denied share.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EACCES : errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  used_ = 0;
  return 0;
}

void OutputFile::Write(std::string_view text) {
  if (fd_ < 0) return;
  for (char c : text) {
    if (used_ + 2 > kBufferSize) Drain();
    if (c == '\n') buffer_[used_++] = '\r';
    buffer_[used_++] = c;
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

void OutputFile::Drain() {
  size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buffer_.get() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors are not examined; the bytes are lost
    done += static_cast<size_t>(n);
  }
  used_ = 0;
}

void OutputFile::Flush() {
  if (fd_ >= 0) Drain();
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  Drain();
  ::close(fd_);  // releases the lock
  fd_ = -1;
}
