/*
 * Linux half of the test helpers: thin wrappers over POSIX calls that change the whole process,
 * namely its environment, time zone and current directory.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "tests/support/test_support.h"

const bool kFileTimeFollowsPinnedZone = true;

std::string ProgramFileName(const std::string& name) { return name; }

ScopedTempDir::ScopedTempDir() {
  previous = std::filesystem::current_path().string();
  std::string pattern = (std::filesystem::temp_directory_path() / "tiklo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  location = pattern;
  std::filesystem::current_path(location);
}

void PinTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

void SetEnv(const char* name, const char* value) { setenv(name, value, 1); }
