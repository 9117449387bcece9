// What the dialog needs of the per-user settings store: 32-bit integers by
// section and entry, as the platform's profile functions give them. Each
// shell has its own store (a file on Linux, the registry on Windows).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The company name the settings are kept under (the vendor of the application).
inline constexpr char kSettingsVendor[] = "Brenmark";

class SettingsProfile {
 public:
  // `defaultValue` when the value is missing or cannot be read; what could
  // not be read (a value of the wrong kind, a store that cannot be read) is
  // a note, naming the default used. Whether a value that was read is one
  // the dialog offers is the dialog's decision, not the store's.
  virtual int32_t GetProfileInt(const char* section, const char* entry,
                                int32_t defaultValue) const = 0;
  // False when the value could not be stored; the store reports why.
  virtual bool WriteProfileInt(const char* section, const char* entry, int32_t value) = 0;

  // Keeps `text` (one line, no line break) for TakeNotes, unless this store
  // noted it before: each thing is said once.
  void Note(const std::string& text) const;
  // The notes since the last call, oldest first.
  std::vector<std::string> TakeNotes();

 protected:
  SettingsProfile() = default;
  SettingsProfile(const SettingsProfile&) = default;
  SettingsProfile& operator=(const SettingsProfile&) = default;
  ~SettingsProfile() = default;

 private:
  mutable std::set<std::string> noted;
  mutable std::vector<std::string> notes;  // not yet taken
};
