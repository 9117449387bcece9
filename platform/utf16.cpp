/*
 * Converts between UTF-8 and UTF-16 one character at a time, by way of its code point. The
 * decoders return the number of units they read, or 0 for malformed input, so a caller steps
 * through a string by adding the result, as Utf8ToUtf16 does until the first bad character.
 */
#include "platform/utf16.h"

size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
  // Compared by subtraction, so a character cut off by the end of the text is refused before its
  // missing bytes are read.
  if (length == 0 || text.size() - i < length) return 0;
  *code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next >> 6) != 0x2) return 0;
    *code = (*code << 6) | (next & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // overlong forms are not UTF-8
  // The bytes C0 80 give 0, below the 0x80 that two bytes must reach; ED A0 80 gives the surrogate
  // 0xD800. Both are refused.
  if (*code < kLeast[length] || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return length;
}

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 0) return false;
    i += length;
    // Beyond 16 bits a pair is needed: 0x1F600 leaves 0xF600, whose upper bits give 0xD83D and
    // lower ten 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
  }
  return true;
}

size_t DecodeUtf16(const char16_t* units, size_t count, char32_t* code) {
  const char32_t first = units[0];
  if (first < 0xD800 || first > 0xDFFF) {
    *code = first;
    return 1;
  }
  // count is tested before units[1] is read.
  if (first > 0xDBFF || count < 2 || units[1] < 0xDC00 || units[1] > 0xDFFF) return 0;
  *code = 0x10000 + ((first - 0xD800) << 10) + (units[1] - 0xDC00);
  return 2;
}

void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
    return;
  }
  // The number of bytes after the lead: 0x20AC has 2 and becomes E2 82 AC.
  const int tail = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
  constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out->push_back(static_cast<char>(kLead[tail] | code >> (6 * tail)));
  for (int k = tail - 1; k >= 0; --k) {
    out->push_back(static_cast<char>(0x80 | ((code >> (6 * k)) & 0x3F)));
  }
}
