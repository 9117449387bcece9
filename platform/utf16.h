// UTF-8 and UTF-16 read character by character, and turned into each other
// for the wide names of the device server's records.
#pragma once

#include <cstddef>
#include <string>

// The length of the UTF-8 character at text[i], with its code in *code; 0
// when no well-formed character starts there (overlong forms and surrogates
// included).
size_t DecodeUtf8(const std::string& text, size_t i, char32_t* code);

// False, with *out unspecified, for text that is not UTF-8 (overlong forms
// and surrogates included).
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

// The number of UTF-16 units (1 or 2) of the character at units[0], with its
// code in *code; 0 for a surrogate that is not part of a pair within `count`
// units. `count` must be at least 1.
size_t DecodeUtf16(const char16_t* units, size_t count, char32_t* code);

// Appends `code` (a Unicode scalar value) as UTF-8.
void AppendUtf8(char32_t code, std::string* out);
