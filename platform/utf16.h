// UTF-8 to UTF-16, for the wide names of the device server's records.
#pragma once

#include <string>

// False, with *out unspecified, for text that is not UTF-8 (overlong forms
// and surrogates included).
bool Utf8ToUtf16(const std::string& text, std::u16string* out);
