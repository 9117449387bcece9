#include <share.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "platform/debug_output.h"
#include "platform/output_file.h"

namespace {
std::atomic<int> failedFiles{0};
}

int OutputFailureCount() { return failedFiles.load(); }

OutputFile::~OutputFile() { Close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      stream(std::exchange(other.stream, nullptr)),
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
    stream = std::exchange(other.stream, nullptr);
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
  // A share violation (another open that writes) fails with EACCES.
  std::FILE* opened = _fsopen(path, "at", _SH_DENYWR);
  if (opened == nullptr) return errno;
  stream = opened;
  fd = _fileno(opened);
  name = path;
  buffer.clear();
  buffer.reserve(kBufferSize);
  linesEnd = 0;
  failed = false;
  return 0;
}

// The stream is in text mode: it turns each '\n' into "\r\n" itself.
void OutputFile::Write(std::string_view text) {
  if (stream == nullptr) return;
  while (!text.empty()) {
    const size_t lineBreak = text.find('\n');
    const size_t piece = lineBreak == std::string_view::npos ? text.size() : lineBreak + 1;
    // Room is made by writing whole lines only; what still does not fit is
    // one line longer than the buffer, which then grows to hold it.
    if (buffer.size() + piece > kBufferSize) Drain(linesEnd);
    buffer.append(text.data(), piece);
    if (lineBreak == std::string_view::npos) break;
    linesEnd = buffer.size();
    text.remove_prefix(piece);
  }
}

// Formatted into a buffer first: the runtime's own formatted output would
// flush the stream at every line break, half rows included.
void OutputFile::Print(const char* format, ...) {
  if (stream == nullptr) return;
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

// One fwrite of whole lines, then the stream is flushed to the file.
void OutputFile::Drain(size_t size) {
  if (size > 0) {
    errno = 0;
    if (std::fwrite(buffer.data(), 1, size, stream) != size || std::fflush(stream) != 0) {
      // The rest of these bytes are lost.
      Fail(errno != 0 ? errno : EIO);
      std::clearerr(stream);
    }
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
  if (stream == nullptr) return true;
  Drain(linesEnd);
  return !failed;
}

bool OutputFile::Close() {
  if (stream == nullptr) return true;
  Drain(buffer.size());
  if (std::fclose(stream) != 0) Fail(errno);
  stream = nullptr;
  fd = -1;
  return !failed;
}
