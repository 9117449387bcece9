// A text file opened for appending while writing by others is denied: the
// stand-in for the runtime's shared-mode "at" stream. Each '\n' written
// reaches the file as "\r\n". Output is buffered until Flush, Close, or a
// full buffer; the buffer is allocated at Open, so writes never allocate.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens (creating if needed) `path` for appending and takes an exclusive
  // lock on it. Returns 0, or the errno of the failure: EACCES while another
  // open, by this process or another, holds the file. An open file is closed
  // first.
  int Open(const char* path);
  bool IsOpen() const { return fd_ >= 0; }

  void Write(std::string_view text);
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();
  // Flushes and closes; a file that is not open is left alone.
  void Close();

 private:
  static constexpr size_t kBufferSize = 4096;
  void Drain();

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};
