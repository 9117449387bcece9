// The buffering in whole lines and the failure reports, the same on every
// OS; opening, writing and closing are in output_file_<os>.cpp.
#include "platform/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/debug_output.h"
#include "platform/process_id.h"

namespace {
std::atomic<int> failedFiles{0};
// Guards `reports` and `failedNames`, which a failure updates together.
std::mutex reportsMutex;
std::vector<std::string> reports;  // not yet taken
std::vector<std::string> failedNames;
std::mutex heldMutex;
// A multiset, since one name can be open twice, as when on Linux the file was deleted and created
// anew between the opens.
std::multiset<std::string> held;  // names of the open files
}  // namespace

bool OutputFile::HeldInProcess(const std::string& path) {
  const std::lock_guard lock(heldMutex);
  return held.count(path) > 0;
}

std::string OutputFile::OpenFailureReason(const char* path, int err) {
  // EACCES alone can mean a share conflict; with no holder found below, it stays a plain
  // permission error.
  if (err != EACCES) return std::strerror(err);
  const Holder holder = HolderNative(path);
  switch (holder.kind) {
    case Holder::kNone:
      return std::strerror(err);
    case Holder::kOtherProgram:
      return "in use by another program";
    case Holder::kTiklo:
      break;
  }
  const bool here = holder.processId == ProcessId();
  std::string reason = here ? "in use by this Tiklo" : "in use by another Tiklo";
  if (holder.processId != 0) {
    reason += " (";
    if (!holder.program.empty()) reason += holder.program + ", ";
    reason += "process " + std::to_string(holder.processId) + ")";
  }
  return reason;
}

int OutputFailureCount() { return failedFiles.load(); }

std::vector<std::string> FailedOutputFiles() {
  const std::lock_guard lock(reportsMutex);
  return failedNames;
}

std::vector<std::string> TakeOutputFailureReports() {
  const std::lock_guard lock(reportsMutex);
  // Swapped out under the lock, so a report is handed out once and one made meanwhile waits for
  // the next call.
  return std::exchange(reports, {});
}

OutputFile::~OutputFile() { Close(); }

// `other` is left closed, so its destructor does nothing. The name's entry in `held` stays as it
// is and now stands for this object.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      stream(std::exchange(other.stream, nullptr)),
      ownerRecord(std::exchange(other.ownerRecord, nullptr)),
      name(std::move(other.name)),
      buffer(std::move(other.buffer)),
      linesEnd(std::exchange(other.linesEnd, 0)),
      failed(std::exchange(other.failed, false)) {
  other.buffer.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file held so far gets its pending output, and its entry in `held` goes, before the
    // members are overwritten.
    Close();
    fd = std::exchange(other.fd, -1);
    stream = std::exchange(other.stream, nullptr);
    ownerRecord = std::exchange(other.ownerRecord, nullptr);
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
  const int err = OpenNative(path);
  if (err != 0) return err;
  name = path;
  {
    const std::lock_guard lock(heldMutex);
    held.insert(name);
  }
  buffer.clear();
  buffer.reserve(kBufferSize);
  linesEnd = 0;
  failed = false;
  return 0;
}

// Complete lines are written out only when the next piece would overflow: with 4000 bytes held,
// 3900 of them complete, a 200-byte piece writes 3900 and leaves 300. Text without a line break
// stays beyond linesEnd, to be continued by the next call.
void OutputFile::Write(std::string_view text) {
  if (!IsOpen() || failed) return;
  while (!text.empty()) {
    const size_t lineBreak = text.find('\n');
    const size_t piece = lineBreak == std::string_view::npos ? text.size() : lineBreak;
    const size_t grown = lineBreak == std::string_view::npos ? piece : piece + kLineEnd.size();
    // Room is made by writing whole lines only; what still does not fit is
    // one line longer than the buffer, which then grows to hold it.
    if (buffer.size() + grown > kBufferSize) Drain(linesEnd);
    buffer.append(text.data(), piece);
    if (lineBreak == std::string_view::npos) break;
    buffer.append(kLineEnd);
    linesEnd = buffer.size();
    text.remove_prefix(piece + 1);
  }
}

// Formatted into a buffer first: a runtime's own formatted output may flush
// at every line break (the Windows one does), half rows included.
void OutputFile::Print(const char* format, ...) {
  if (!IsOpen() || failed) return;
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
  // `n` leaves out the terminator, which vsnprintf needs room for and pop_back removes. The first
  // pass used up `args`, hence the second va_start.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  Write(big);
}

void OutputFile::Drain(size_t size) {
  if (size > 0 && !failed) WriteNative(buffer.data(), size);
  buffer.erase(0, size);
  // Close drains past linesEnd, where an unsigned difference would wrap: with 100 bytes drained
  // and linesEnd 80, it ends at 0.
  linesEnd -= size < linesEnd ? size : linesEnd;
}

void OutputFile::Fail(int err) { Fail(std::strerror(err), err); }

// The count goes up once per open that fails, while failedNames takes a name once: a path reopened
// and failing again adds to the count and the reports only.
void OutputFile::Fail(const char* reason, int err) {
  if (failed) return;
  failed = true;
  ++failedFiles;
  std::string report = "Can't write file '" + name + "': " + reason;
  DebugEvent event{"write_failed", {{"file", name, {}}, {"reason", reason, {}}}};
  if (err != 0) event.fields.push_back({"errno", {}, err});
  DebugEventPrintf(event, "%s\n", report.c_str());
  // Taken only now, so the lock is not held during the debug output.
  const std::lock_guard lock(reportsMutex);
  reports.push_back(std::move(report));
  if (std::find(failedNames.begin(), failedNames.end(), name) == failedNames.end()) {
    failedNames.push_back(name);
  }
}

// The writes to a deleted file succeed, into a file no one will read.
void OutputFile::CheckStillThere() {
  if (!failed && DeletedNative()) Fail("file deleted");
}

bool OutputFile::Flush() {
  if (!IsOpen()) return true;
  Drain(linesEnd);
  CheckStillThere();
  return !failed;
}

bool OutputFile::Close() {
  if (!IsOpen()) return true;
  Drain(buffer.size());
  // The check needs the descriptor, so it precedes the native close. Either may still mark the
  // file failed, so `failed` is read last.
  CheckStillThere();
  CloseNative();
  {
    const std::lock_guard lock(heldMutex);
    // By iterator, one entry goes; erasing by name would also drop those of other objects with the
    // same name.
    held.erase(held.find(name));
  }
  return !failed;
}
