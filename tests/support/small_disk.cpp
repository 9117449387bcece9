/*
 * Mounts a size-limited tmpfs and uses it up by writing until the kernel refuses.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <utility>

SmallDisk::SmallDisk(std::string where) : folder(std::move(where)) {
  mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
}

SmallDisk::~SmallDisk() {
  // Without the check, a failed mount would lead to detaching whatever else is mounted there.
  if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
}

void SmallDisk::Fill(const std::string& name) const {
  // Appending lets a second Fill with the same name add to the file.
  const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const std::string page(4096, 'f');
  // 64 KiB hold 16 pages; a bytewise tail takes what a page boundary left.
  for (int i = 0; i < 32 && ::write(fd, page.data(), page.size()) > 0;) ++i;
  for (int i = 0; i < 4096 && ::write(fd, "f", 1) == 1;) ++i;
  ::close(fd);
}
