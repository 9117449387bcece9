/*
 * Finds the configuration directories from the environment at each call, dropping relative paths
 * and falling back to the defaults when nothing usable is left.
 */
#include "platform/config_dirs.h"

#include <cstdlib>

namespace {

// Relative entries are ignored, as the base-directory rules require.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string UserConfigDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (IsAbsolute(config)) return config;
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return std::string(home) + "/.config";
  return "";
}

std::vector<std::string> SystemConfigDirs() {
  std::vector<std::string> dirs;
  const char* list = std::getenv("XDG_CONFIG_DIRS");
  if (list != nullptr) {
    std::string all = list;
    size_t start = 0;
    // With "/a:b:/c" this keeps /a and /c. The last piece sets end to the size, so start passes it
    // and the loop ends.
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      std::string dir = all.substr(start, end - start);
      if (IsAbsolute(dir.c_str())) dirs.push_back(dir);
      start = end + 1;
    }
  }
  // Also reached when the variable is set but holds no absolute entry.
  if (dirs.empty()) dirs.push_back("/etc/xdg");
  return dirs;
}
