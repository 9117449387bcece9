#include "analysis/device_file.h"

#include <cstring>

#include "devices/device_info.h"
#include "platform/debug_output.h"

namespace {

constexpr size_t kMaxFileName = 511;

bool Replaced(char32_t code) {
  if (code == ' ' || IsControlCharacter(code)) return true;
  return code < 0x80 && std::strchr("/\\<>:\"|?*", static_cast<char>(code)) != nullptr;
}

}  // namespace

std::string SafeFileName(const std::string& name) {
  return ReplaceInName(name, Replaced, kMaxFileName);
}

bool OpenDeviceFile(OutputFile& file, const std::string& fileName) {
  const int err = file.Open(fileName.c_str());
  if (err == 0) return true;
  DebugPrintf("Can't open file '%s' with err=%d !!!\n", fileName.c_str(), err);
  return false;
}
