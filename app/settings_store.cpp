#include "app/settings_store.h"

#include <limits>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace {

wxString KeyPath(const char* section, const char* entry) {
  return wxString::Format("/%s/%s", section, entry);
}

}  // namespace

std::unique_ptr<wxFileConfig> OpenSettingsStore() {
  // The XDG layout gives $XDG_CONFIG_HOME/<name>.conf instead of ~/.<name>.
  wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
  const wxString appName = wxTheApp->GetAppName();
  const wxString path = wxFileConfig::GetLocalFileName(appName);
  // wxFileConfig does not make a missing folder when it writes.
  wxFileName::Mkdir(wxFileName(path).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
  return std::make_unique<wxFileConfig>(appName, kSettingsVendor, path, wxString(),
                                        wxCONFIG_USE_LOCAL_FILE);
}

int32_t GetProfileInt(const wxConfigBase& store, const char* section, const char* entry,
                      int32_t defaultValue) {
  long value = 0;
  if (!store.Read(KeyPath(section, entry), &value)) return defaultValue;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return defaultValue;
  return static_cast<int32_t>(value);
}

void WriteProfileInt(wxConfigBase& store, const char* section, const char* entry, int32_t value) {
  store.Write(KeyPath(section, entry), static_cast<long>(value));
  store.Flush();
}
