// A full disk for tests: a 64 KiB tmpfs mounted on a folder while the object
// lives (root only), which a test fills to the last page.
#pragma once

#include <string>

class SmallDisk {
 public:
  // Mounts on `folder`, which must exist; Mounted() says whether that was
  // allowed (not in a container without the right, nor as a user).
  explicit SmallDisk(std::string folder);
  // Unmounts, even while files on it are still open.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted; }
  // Takes every page still free with a file named `name` in the folder.
  void Fill(const std::string& name) const;

 private:
  std::string folder;
  bool mounted = false;
};
