// The per-user settings store: a wxFileConfig named after the executable,
// so that a renamed copy keeps settings of its own. The file is
// $XDG_CONFIG_HOME/<name>.conf, or $HOME/.config/<name>.conf when
// XDG_CONFIG_HOME is unset; values are "Section/Entry" keys holding signed
// 32-bit decimal integers.
#pragma once

#include <cstdint>
#include <memory>

class wxConfigBase;
class wxFileConfig;

// The company name the store is kept under (the vendor of the config object).
inline constexpr char kSettingsVendor[] = "Brenmark";

// Opens the store of the running application (wxTheApp's name), creating
// its folder so that the first write can make the file. Reading a store that
// does not exist yet writes nothing.
std::unique_ptr<wxFileConfig> OpenSettingsStore();

// `section`/`entry` as a signed 32-bit integer; `defaultValue` when the value
// is missing, is not a decimal number or does not fit in 32 bits.
int32_t GetProfileInt(const wxConfigBase& store, const char* section, const char* entry,
                      int32_t defaultValue);
// Writes `section`/`entry` and flushes it to the file at once; a failed write
// goes unreported.
void WriteProfileInt(wxConfigBase& store, const char* section, const char* entry, int32_t value);
