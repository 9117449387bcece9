#include "analysis/device_file.h"

#include <cstring>

#include "platform/debug_output.h"

namespace {
constexpr size_t kMaxFileName = 511;
}

std::string SafeFileName(const std::string& name) {
  std::string safe = name.substr(0, kMaxFileName);
  for (char& c : safe) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == ' ' || u < 0x20 || u == 0x7F || std::strchr("/\\<>:\"|?*", c) != nullptr) c = '_';
  }
  return safe;
}

bool OpenDeviceFile(OutputFile& file, const std::string& fileName) {
  const int err = file.Open(fileName.c_str());
  if (err == 0) return true;
  DebugPrintf("Can't open file '%s' with err=%d !!!\n", fileName.c_str(), err);
  return false;
}
