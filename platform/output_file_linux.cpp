#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/debug_output.h"
#include "platform/output_file.h"

// The file is written as it stands, so the line ends are ours to make.
const std::string_view OutputFile::kLineEnd = "\r\n";

int OutputFile::OpenNative(const char* path) {
  // Past a file size limit the kernel would end the process by SIGXFSZ, with
  // every other file cut off mid-row; ignored, the write fails with EFBIG and
  // is handled like a full disk.
  static const bool sizeSignalIgnored = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  (void)sizeSignalIgnored;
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
  return 0;
}

void OutputFile::WriteNative(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rest of these bytes are lost; a write of nothing would repeat.
      Fail(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return;
  // No one else writes the file (the lock), so it ends with the `done` bytes
  // of this write: cut them back to their last line end.
  size_t kept = done;
  while (kept > 0 && data[kept - 1] != '\n') --kept;
  if (kept == done) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 ||
      ::ftruncate(fd, info.st_size - static_cast<off_t>(done - kept)) != 0) {
    DebugPrintf("Can't cut file '%s' back to its last whole line: %s\n", name.c_str(),
                std::strerror(errno));
  }
}

void OutputFile::CloseNative() {
  if (::close(fd) != 0 && errno != EINTR) Fail(errno);  // also releases the lock
  fd = -1;
}

bool OutputFile::DeletedNative() const {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

int64_t OutputFile::LinesOnDisk() const {
  const int in = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -1;
  int64_t lines = 0;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(in, chunk, sizeof chunk)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      lines = -1;
      break;
    }
    lines += std::count(chunk, chunk + n, '\n');
  }
  ::close(in);
  return lines;
}

namespace {

// The process that holds the lock on the file `info` describes, as the
// kernel lists it ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", the
// device's numbers in hex); 0 when it is not listed.
int64_t LockHolder(const struct stat& info) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  int64_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char type[16];
    int64_t pid = 0;
    unsigned devMajor = 0, devMinor = 0;
    uintmax_t inode = 0;
    // Waiters are listed as "1: -> FLOCK ..." and do not match.
    if (std::sscanf(line, "%*d: %15s %*s %*s %" SCNd64 " %x:%x:%ju", type, &pid, &devMajor,
                    &devMinor, &inode) == 5 &&
        std::strcmp(type, "FLOCK") == 0 && devMajor == major(info.st_dev) &&
        devMinor == minor(info.st_dev) && inode == info.st_ino) {
      holder = pid;
    }
  }
  std::fclose(locks);
  return holder;
}

// The executable's file name of `pid`; its short name when the executable
// is not ours to read.
std::string ProgramOf(int64_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t n = ::readlink((process + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    // An executable replaced while it runs (a new build) is listed so.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path.substr(path.find_last_of('/') + 1);
  }
  std::string name;
  std::getline(std::ifstream(process + "/comm"), name);
  return name;
}

}  // namespace

// Only an OutputFile takes the lock, so its holder is a Tiklo. Whether the
// file is held is asked of the lock itself: an EACCES of open() is a
// permission, not a holder.
OutputFile::Holder OutputFile::HolderNative(const char* path) {
  Holder holder;
  // Not blocking: a FIFO in the file's place would wait for a writer.
  const int in = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return holder;
  struct stat info {};
  if (::fstat(in, &info) == 0 && ::flock(in, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    holder.kind = Holder::kTiklo;
    holder.processId = LockHolder(info);
    if (holder.processId != 0) holder.program = ProgramOf(holder.processId);
  }
  ::close(in);  // also releases a lock it got
  return holder;
}
