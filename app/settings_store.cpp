/*
 * Keeps settings as section and entry pairs in one per-user config file. Nothing is cached: both
 * reads and the write go through Load, which parses the file afresh, so a read sees what is on
 * disk at that moment. A write loads the entries, changes one and saves them all through a
 * temporary file.
 */
#include "app/settings_store.h"

#include <limits>
#include <memory>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sstream.h>
#include <wx/stdpaths.h>
#include <wx/wfstream.h>

#include "platform/debug_output.h"

namespace {

wxString KeyPath(const char* section, const char* entry) {
  return wxString::Format("/%s/%s", section, entry);
}

// The file's entries as they are now (none when there is no file); null
// when the file exists but cannot be read. Must run under a wxLogNull.
std::unique_ptr<wxFileConfig> Load(const std::string& path) {
  if (!wxFileName::Exists(path)) {
    // A missing file counts as empty, not as a failure, so reads give defaults and the first write
    // can create it.
    wxStringInputStream empty(wxString{});
    return std::make_unique<wxFileConfig>(empty);
  }
  wxFileInputStream in(path);
  if (!in.IsOk()) return nullptr;
  auto config = std::make_unique<wxFileConfig>(in);
  // The constructor reports no read error, so the stream is asked; end of file is the normal
  // outcome. Accepting a partial read would let the next write save the file without its remaining
  // entries.
  if (in.GetLastError() != wxSTREAM_NO_ERROR && in.GetLastError() != wxSTREAM_EOF) return nullptr;
  return config;
}

}  // namespace

SettingsStore OpenSettingsStore() {
  // The XDG layout gives $XDG_CONFIG_HOME/<name>.conf instead of ~/.<name>.
  wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
  const wxString path = wxFileConfig::GetLocalFileName(wxTheApp->GetAppName());
  // The temporary file of a write is created beside the target, so the folder must exist by then.
  wxFileName::Mkdir(wxFileName(path).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
  return SettingsStore(path.utf8_string());
}

int32_t SettingsStore::GetProfileInt(const char* section, const char* entry,
                                     int32_t defaultValue) const {
  const wxLogNull quiet;
  const std::unique_ptr<wxFileConfig> config = Load(path);
  long value = 0;
  if (!config || !config->Read(KeyPath(section, entry), &value)) return defaultValue;
  // Where long has 64 bits, 3000000000 parses but would narrow to -1294967296; the default is
  // returned instead.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return defaultValue;
  return static_cast<int32_t>(value);
}

std::string SettingsStore::GetProfileString(const char* section, const char* entry,
                                            const std::string& defaultValue) const {
  const wxLogNull quiet;
  const std::unique_ptr<wxFileConfig> config = Load(path);
  wxString value;
  if (!config || !config->Read(KeyPath(section, entry), &value)) return defaultValue;
  // Only a stored value is trimmed, at both ends; the default is returned as given.
  return value.Trim(true).Trim(false).utf8_string();
}

bool SettingsStore::WriteProfileInt(const char* section, const char* entry, int32_t value) {
  // wx reports its failures through the log, which would open a message box.
  const wxLogNull quiet;
  const std::unique_ptr<wxFileConfig> config = Load(path);
  bool written = false;
  if (config) {
    config->Write(KeyPath(section, entry), static_cast<long>(value));
    wxTempFileOutputStream out(path);
    // The order matters: Commit replaces the old file only after a complete Save, and without it
    // the old file stays.
    written = out.IsOk() && config->Save(out) && out.Commit();
  }
  if (!written) {
    DebugPrintf("Can't write setting %s/%s to '%s'\n", section, entry, path.c_str());
  }
  return written;
}
