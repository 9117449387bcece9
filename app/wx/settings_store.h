// The per-user settings store: a file named after the executable, so that a
// renamed copy keeps settings of its own. The file is
// $XDG_CONFIG_HOME/<name>.conf, or $HOME/.config/<name>.conf when
// XDG_CONFIG_HOME is unset, in wxFileConfig's format; values are
// "[Section]" "Entry=value" lines holding signed 32-bit decimal integers
// (and texts that only a hand edit sets).
//
// Every read and every write takes the file as it is at that moment, so that
// a second Tiklo or a hand edit loses nothing: a write changes only its own
// entry and replaces the file by renaming a temporary file of the same folder
// over it.
//
// What cannot be read is a note (TakeNotes), each thing once per store, and
// the defaults stand in for it: a path that is no regular file (a folder, a
// FIFO: never opened, so nothing blocks), a file over kMaxSettingsBytes
// (never read: its size is looked at first, and a read stops there), a file
// that cannot be opened, lines that are no entry, section header or
// comment, and a value that is no 32-bit whole number (with its entry, line
// and the default used). A file that cannot be read is never written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dialog/settings_profile.h"

class wxFileConfig;

// A settings file holds three numbers and an address: anything larger is
// no settings file, and is not read.
inline constexpr uint64_t kMaxSettingsBytes = 64 * 1024;

class SettingsStore final : public SettingsProfile {
 public:
  explicit SettingsStore(std::string file) : path(std::move(file)) {}

  const std::string& Path() const { return path; }

  // `section`/`entry` as a signed 32-bit integer; `defaultValue` when the
  // file or the value is missing or cannot be read, is not a decimal number
  // or does not fit in 32 bits (all but a missing file or entry noted once).
  int32_t GetProfileInt(const char* section, const char* entry,
                        int32_t defaultValue) const override;
  // `section`/`entry` as text, surrounding blanks taken off; `defaultValue`
  // when the file or the entry is missing or cannot be read.
  std::string GetProfileString(const char* section, const char* entry,
                               const std::string& defaultValue) const;
  // Sets `section`/`entry` in the file. A failure shows nothing to the user:
  // it is reported as one line on the debug output and the result is false.
  // A file that exists but cannot be read is left as it is (a failure).
  bool WriteProfileInt(const char* section, const char* entry, int32_t value) override;

 private:
  // The file's entries as they are now (none when there is no file), and
  // its bytes into *text; null when there is something at the path that
  // cannot be read. What cannot be read is noted when `reading` (a write
  // says its own failure). Must run under a wxLogNull.
  std::unique_ptr<wxFileConfig> Load(bool reading, std::string* text = nullptr) const;

  std::string path;
};

// The store of the running application (wxTheApp's name), with its folder
// made so that the first write can create the file; a folder that cannot be
// made is a note of the store. Nothing is written.
SettingsStore OpenSettingsStore();
