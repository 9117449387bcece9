// UTF-8 read character by character, and into UTF-16 for the wide names of
// the device server's records.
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
