// The per-user settings store on Windows: registry DWORDs under
// HKEY_CURRENT_USER\Software\Brenmark\<application name>\<section>, where the
// application name is the executable's file name without its extension, so
// that a renamed copy keeps settings of its own.
#pragma once

#include <cstdint>
#include <string>

#include "dialog/settings_profile.h"

class RegistryProfile final : public SettingsProfile {
 public:
  explicit RegistryProfile(std::string applicationName);

  // Software\Brenmark\<application name>
  const std::string& Key() const { return key; }

  // The DWORD read as a signed 32-bit value; `defaultValue` when it is
  // missing, or when it is no DWORD or cannot be read, which is a note
  // naming its type (and its text, for a string) and the default used.
  int32_t GetProfileInt(const char* section, const char* entry,
                        int32_t defaultValue) const override;
  // Creates the keys as needed. A failure is one line on the debug output.
  bool WriteProfileInt(const char* section, const char* entry, int32_t value) override;

 private:
  std::string key;
};

// "Tiklo" for "C:\Program Files\Tiklo\Tiklo.exe": the file name without
// its last extension.
std::string ApplicationNameFromPath(const std::string& path);
// The name of the running executable, as above.
std::string RunningApplicationName();
