/*
 * Removes a test's scratch directory and reads files back byte for byte, so CR LF endings survive.
 */
#include "tests/test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Step out of the directory before deleting it.
  std::filesystem::current_path(previous, ec);
  std::filesystem::remove_all(location, ec);
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }
