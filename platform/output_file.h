// A text file opened for appending while writing by others is denied: on
// Windows the runtime's shared-mode "at" stream (_fsopen with _SH_DENYWR),
// on Linux our stand-in for it. Each '\n' written reaches the file as
// "\r\n". Output is buffered in whole lines: a line
// reaches the file whole or not at all, so a crash never leaves half a row.
// The 4 KiB buffer is allocated at Open, so writing lines that fit in it
// never allocates; a longer line grows the buffer and is written in one go.
// A write, flush or close that fails is reported once per file on the debug
// output ("Can't write file '<name>': <strerror>\n") and counted. A write
// that got only part of its bytes out (a full disk, a file size limit) is
// cut back off the file, so the file ends in its last whole line; from then
// on the file takes nothing more, so no later row follows a gap unseen.
// Writing past a file size limit fails with EFBIG instead of ending the
// process (SIGXFSZ is ignored from the first Open on). A file deleted while
// open (its folder removed, or the file itself) fails as a write would, with
// the reason "file deleted": found by a flush or the close, so every later
// line is known lost. Windows lets no one delete a file it holds open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/printf_format.h"

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens (creating if needed) `path` for appending, denying writing by
  // others. Returns 0, or the errno of the failure: EACCES while another
  // open, by this process or another, holds the file; on Linux ELOOP when
  // `path` is a symbolic link (never followed); on Windows EINVAL when `path`
  // is not UTF-8 (names go to the wide API). An open file is closed first.
  int Open(const char* path);
  bool IsOpen() const { return fd >= 0; }
  // Whether an OutputFile of this process holds `path` (as it was opened)
  // open: tells a share denied within the process from one by another.
  static bool HeldInProcess(const std::string& path);
  // Why Open(path) failed with `err`, for a person. A file another
  // OutputFile holds is said with its holder where the system can tell it:
  // "in use by another Tiklo (tiklo-cli, process 4242)", "in use by this
  // Tiklo (tiklo, process 17)" for a holder in this process, or "in use by
  // another Tiklo" alone. On Windows a file opened for writing by a program
  // that is no Tiklo is "in use by another program". Every other failure is
  // strerror(err). The holder is found at the call: on Linux in the
  // system's list of locks (only an OutputFile takes that lock), on Windows
  // in the owner record that every open OutputFile leaves in the session.
  // Costs a few system calls, for EACCES only.
  static std::string OpenFailureReason(const char* path, int err);

  // The lines (line breaks) the file holds on disk now: what the next line
  // written follows, earlier runs' lines included. Reads the whole file by
  // its name; -1 when it cannot be read.
  int64_t LinesOnDisk() const;

  void Write(std::string_view text);
  void Print(const char* format, ...) TIKLO_PRINTF_FORMAT(2, 3);
  // Writes every complete line held; a line not yet ended stays buffered.
  // False when a write to this file has failed since it was opened, or the
  // file has been deleted. Costs a write and, on Linux, an fstat.
  bool Flush();
  // Writes everything held, ended or not, and closes; a file that is not
  // open is left alone. False when a write or the close failed since the
  // file was opened.
  bool Close();

 private:
  static constexpr size_t kBufferSize = 4096;
  // What a '\n' becomes in the buffer: "\r\n" on Linux; "\n" on Windows,
  // where the text-mode stream makes it "\r\n".
  static const std::string_view kLineEnd;

  // Writes the first `size` bytes held and drops them from the buffer; once
  // the file has failed they are only dropped.
  void Drain(size_t size);
  // Reports the first failure of this file; later ones are not repeated.
  void Fail(int err);
  // `err`: the errno behind `reason`, 0 for a failure that has none.
  void Fail(const char* reason, int err = 0);
  // A failed write if the file has been deleted since it was opened.
  void CheckStillThere();

  // Per OS: opens the file (0 or the errno), writes bytes (a failure goes to
  // Fail, and what reached the file of those bytes is cut off again) and
  // closes it.
  int OpenNative(const char* path);
  void WriteNative(const char* data, size_t size);
  void CloseNative();
  bool DeletedNative() const;

  // Who holds `path` open, as far as the system tells.
  struct Holder {
    enum Kind { kNone, kOtherProgram, kTiklo } kind = kNone;
    int64_t processId = 0;  // 0: not known
    std::string program;    // the executable's file name; "" when not known
  };
  static Holder HolderNative(const char* path);

  int fd = -1;                  // the file's descriptor; on Windows that of `stream`
  std::FILE* stream = nullptr;  // Windows: the runtime's stream; Linux writes fd itself
  void* ownerRecord = nullptr;  // Windows: the owner record's mapping, closed with the file
  std::string name;
  std::string buffer;
  size_t linesEnd = 0;  // bytes of buffer that are complete lines
  bool failed = false;
};

// Files of this process that had a failed write, flush or close.
int OutputFailureCount();
// Their names as opened, each once, in the order they first failed.
std::vector<std::string> FailedOutputFiles();

// The reports made since the last call, oldest first, each as on the debug
// output without its line break; for a front end that shows them. Kept
// until taken: at most one per file.
std::vector<std::string> TakeOutputFailureReports();
