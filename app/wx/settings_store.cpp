#include "app/wx/settings_store.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/stdpaths.h>
#include <wx/wfstream.h>

#include "platform/debug_output.h"

namespace {

wxString KeyPath(const char* section, const char* entry) {
  return wxString::Format("/%s/%s", section, entry);
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Calls `visit(number, line)` for each line of `text`, numbered from 1,
// without its line break; stops when `visit` returns false.
template <typename Visit>
void ForEachLine(const std::string& text, Visit visit) {
  int number = 1;
  for (size_t start = 0; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!visit(number, Trim(std::string_view(text).substr(start, end - start)))) return;
    start = end + 1;
  }
}

// The line that sets `section`/`entry`, 0 for none; the last one, as the
// file's reader keeps the last value.
int LineOf(const std::string& text, const char* section, const char* entry) {
  int found = 0;
  bool inSection = false;
  ForEachLine(text, [&](int number, std::string_view line) {
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string_view::npos && Trim(line.substr(1, close - 1)) == section;
    } else if (inSection && Trim(line.substr(0, line.find('='))) == entry &&
               line.find('=') != std::string_view::npos) {
      found = number;
    }
    return true;
  });
  return found;
}

}  // namespace

SettingsStore OpenSettingsStore() {
  // The XDG layout gives $XDG_CONFIG_HOME/<name>.conf instead of ~/.<name>.
  wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
  const wxString path = wxFileConfig::GetLocalFileName(wxTheApp->GetAppName());
  SettingsStore store(path.utf8_string());
  // Not through wx, whose failure would be a box before the window starts.
  const std::filesystem::path folder = std::filesystem::path(store.Path()).parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    store.Note("Can't make the settings folder '" + folder.string() + "': " + error.message() +
               "; the defaults are used and no choice is kept");
  }
  return store;
}

std::unique_ptr<wxFileConfig> SettingsStore::Load(bool reading, std::string* text) const {
  if (!wxFileName::Exists(path)) {
    wxStringInputStream empty(wxString{});
    return std::make_unique<wxFileConfig>(empty);
  }
  const auto say = [&](const std::string& line) {
    if (reading) Note(line);
  };
  const std::string unread = "Can't read settings file '" + path + "': ";
  // Opening a FIFO would wait for a writer, for ever; nor is a device or a
  // folder a settings file.
  if (!wxFileName::FileExists(path)) {
    say(unread + (wxFileName::DirExists(path) ? "it is a folder" : "it is no regular file") +
        "; the defaults are used");
    return nullptr;
  }
  const std::string tooLarge = unread + "it is larger than " +
                               std::to_string(kMaxSettingsBytes / 1024) +
                               " KiB; the defaults are used";
  if (const wxULongLong size = wxFileName::GetSize(path);
      size != wxInvalidSize && size.GetValue() > kMaxSettingsBytes) {
    say(tooLarge);
    return nullptr;
  }
  std::string bytes;
  {
    wxFileInputStream in(path);
    if (!in.IsOk()) {
      say(unread + "it cannot be opened; the defaults are used");
      return nullptr;
    }
    // Also when it grew since its size was looked at.
    char chunk[4096];
    while (bytes.size() <= kMaxSettingsBytes && in.Read(chunk, sizeof chunk).LastRead() > 0) {
      bytes.append(chunk, in.LastRead());
    }
    if (bytes.size() > kMaxSettingsBytes) {
      say(tooLarge);
      return nullptr;
    }
    if (in.GetLastError() != wxSTREAM_NO_ERROR && in.GetLastError() != wxSTREAM_EOF) {
      say(unread + "reading failed; the defaults are used");
      return nullptr;
    }
  }
  int badLine = 0;
  int badLines = 0;
  ForEachLine(bytes, [&](int number, std::string_view line) {
    const bool good = line.empty() || line.front() == '#' || line.front() == ';' ||
                      (line.front() == '[' && line.find(']') != std::string_view::npos) ||
                      line.find('=') != std::string_view::npos;
    if (!good && badLines++ == 0) badLine = number;
    return true;
  });
  if (badLines > 0) {
    std::string report = "Settings file '" + path + "', line " + std::to_string(badLine) +
                         ": no entry, section or comment; ignored";
    if (badLines > 1) report += " (and " + std::to_string(badLines - 1) + " more such lines)";
    say(report);
  }
  wxMemoryInputStream in(bytes.data(), bytes.size());
  auto config = std::make_unique<wxFileConfig>(in);
  if (text != nullptr) *text = std::move(bytes);
  return config;
}

int32_t SettingsStore::GetProfileInt(const char* section, const char* entry,
                                     int32_t defaultValue) const {
  const wxLogNull quiet;
  std::string text;
  const std::unique_ptr<wxFileConfig> config = Load(true, &text);
  if (!config || !config->HasEntry(KeyPath(section, entry))) return defaultValue;
  long value = 0;
  if (config->Read(KeyPath(section, entry), &value) &&
      value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(value);
  }
  wxString stored;
  config->Read(KeyPath(section, entry), &stored);
  Note("Settings file '" + path + "', line " + std::to_string(LineOf(text, section, entry)) + ": " +
       section + "/" + entry + "=" + stored.utf8_string() + " is no 32-bit whole number; " +
       std::to_string(defaultValue) + " is used");
  return defaultValue;
}

std::string SettingsStore::GetProfileString(const char* section, const char* entry,
                                            const std::string& defaultValue) const {
  const wxLogNull quiet;
  const std::unique_ptr<wxFileConfig> config = Load(true);
  wxString value;
  if (!config || !config->Read(KeyPath(section, entry), &value)) return defaultValue;
  return value.Trim(true).Trim(false).utf8_string();
}

bool SettingsStore::WriteProfileInt(const char* section, const char* entry, int32_t value) {
  // wx reports its failures through the log, which would open a message box.
  const wxLogNull quiet;
  const std::unique_ptr<wxFileConfig> config = Load(false);
  bool written = false;
  if (config) {
    config->Write(KeyPath(section, entry), static_cast<long>(value));
    wxTempFileOutputStream out(path);
    written = out.IsOk() && config->Save(out) && out.Commit();
  }
  if (!written) {
    DebugPrintf("Can't write setting %s/%s to '%s'\n", section, entry, path.c_str());
  }
  return written;
}
