#include "analysis/device_file.h"

#include <cstring>

#include "platform/debug_output.h"

namespace {

constexpr size_t kMaxFileName = 511;

// The length of the UTF-8 character at text[i] with its code in *code, or 0
// when no well-formed character starts there.
size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
  if (length == 0 || text.size() - i < length) return 0;
  *code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next >> 6) != 0x2) return 0;
    *code = (*code << 6) | (next & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // overlong forms are not UTF-8
  if (*code < kLeast[length] || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return length;
}

bool Replaced(char32_t code) {
  if (code == ' ' || code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;
  return code < 0x80 && std::strchr("/\\<>:\"|?*", static_cast<char>(code)) != nullptr;
}

}  // namespace

std::string SafeFileName(const std::string& name) {
  std::string safe;
  for (size_t i = 0; i < name.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(name, i, &code);
    const bool replace = length == 0 || Replaced(code);
    if (safe.size() + (replace ? 1 : length) > kMaxFileName) break;
    if (replace) {
      safe.push_back('_');
    } else {
      safe.append(name, i, length);
    }
    i += length == 0 ? 1 : length;
  }
  return safe;
}

bool OpenDeviceFile(OutputFile& file, const std::string& fileName) {
  const int err = file.Open(fileName.c_str());
  if (err == 0) return true;
  DebugPrintf("Can't open file '%s' with err=%d !!!\n", fileName.c_str(), err);
  return false;
}
