#include <process.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

// FileTimeToLocalFileTime follows the system's zone, which the test
// entries fix at UTC when the process starts.
const bool kFileTimeFollowsPinnedZone = false;

std::string ProgramFileName(const std::string& name) { return name + ".exe"; }

ScopedTempDir::ScopedTempDir() {
  previous = std::filesystem::current_path().string();
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  // Process id and a count: unique within the process, and a directory left
  // by an earlier process of the same id is passed over.
  static std::atomic<unsigned> made{0};
  for (int attempt = 0; attempt < 100 && location.empty(); ++attempt) {
    const std::filesystem::path candidate =
        temp / ("tiklo-test-" + std::to_string(_getpid()) + "-" + std::to_string(made++));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) location = candidate.string();
  }
  if (location.empty()) throw std::runtime_error("no temporary directory could be made");
  std::filesystem::current_path(location);
}

// The runtime's localtime follows TZ as it is set now.
void PinTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

void SetEnv(const char* name, const char* value) { _putenv_s(name, value); }
