#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/output_file.h"

// The file is written as it stands, so the line ends are ours to make.
const std::string_view OutputFile::kLineEnd = "\r\n";

int OutputFile::OpenNative(const char* path) {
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
}

void OutputFile::CloseNative() {
  if (::close(fd) != 0 && errno != EINTR) Fail(errno);  // also releases the lock
  fd = -1;
}
