// What the dialog needs of the per-user settings store: 32-bit integers by
// section and entry, as the platform's profile functions give them. Each
// shell has its own store (a file on Linux, the registry on Windows).
#pragma once

#include <cstdint>

// The company name the settings are kept under (the vendor of the application).
inline constexpr char kSettingsVendor[] = "Brenmark";

class SettingsProfile {
 public:
  // `defaultValue` when the value is missing or cannot be read.
  virtual int32_t GetProfileInt(const char* section, const char* entry,
                                int32_t defaultValue) const = 0;
  // False when the value could not be stored; the store reports why.
  virtual bool WriteProfileInt(const char* section, const char* entry, int32_t value) = 0;

 protected:
  ~SettingsProfile() = default;
};
