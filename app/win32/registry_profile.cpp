/*
 * Keeps integer settings as DWORD values in one registry key per section. The constructor only
 * builds the path of the application's key; each read or write opens the section's key below it
 * and closes it again, so no handle is held between calls. Reads fall back to the caller's
 * default, and writes report success as a bool. The two free functions derive the application name
 * that the path is built from.
 */
#include "app/win32/registry_profile.h"

#include "app/win32/windows_api.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "dialog/settings_profile.h"
#include "platform/debug_output.h"

namespace {

// A value that is no DWORD, as a note names it: its type, and its text
// when it is a string that was read whole.
std::string DescribeValue(DWORD type, const BYTE* data, DWORD size, bool whole) {
  static const struct {
    DWORD type;
    const char* name;
  } kTypes[] = {{REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
                {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
                {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
                {REG_QWORD, "REG_QWORD"}};
  std::string name = "of type " + std::to_string(type);
  for (const auto& known : kTypes) {
    if (known.type == type) name = known.name;
  }
  // The text is quoted only when the whole value fitted the buffer, as its bytes are undefined
  // otherwise. It is cut at the first null because the stored size usually counts the terminator:
  // "30" is stored as 3 bytes.
  if (whole && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    return name + " \"" + text + "\"";
  }
  // A value of the right type but the wrong size ends here too, as in "REG_DWORD of 2 bytes".
  return name + " of " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

}  // namespace

RegistryProfile::RegistryProfile(std::string applicationName)
    : key(std::string("Software\\") + kSettingsVendor + "\\" + std::move(applicationName)) {}

int32_t RegistryProfile::GetProfileInt(const char* section, const char* entry,
                                       int32_t defaultValue) const {
  const std::string sectionKey = key + "\\" + section;
  HKEY opened = nullptr;
  LSTATUS status =
      RegOpenKeyExA(HKEY_CURRENT_USER, sectionKey.c_str(), 0, KEY_QUERY_VALUE, &opened);
  // Raw, as stored: no conversion of the type, no expansion of a string.
  DWORD type = REG_NONE;
  // Larger than a DWORD so that a short string can be quoted in the note. A longer value gives
  // ERROR_MORE_DATA, with its type and full size still filled in.
  BYTE data[64];
  DWORD size = sizeof data;
  // From here status stands for the open and the query together, so a missing key and a missing
  // value are treated alike.
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExA(opened, entry, nullptr, &type, data, &size);
    RegCloseKey(opened);
  }
  if (status == ERROR_FILE_NOT_FOUND) return defaultValue;  // missing: the default, unsaid
  if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data, sizeof value);
    // Undoes the cast in WriteProfileInt: -1 is stored as 0xFFFFFFFF and comes back as -1.
    return static_cast<int32_t>(value);
  }
  const std::string what =
      status == ERROR_SUCCESS || status == ERROR_MORE_DATA
          ? "is " + DescribeValue(type, data, size, status == ERROR_SUCCESS) + ", no DWORD"
          : "cannot be read (error " + std::to_string(status) + ")";
  Note("Setting HKCU\\" + sectionKey + "\\" + entry + " " + what + "; " +
       std::to_string(defaultValue) + " is used");
  return defaultValue;
}

bool RegistryProfile::WriteProfileInt(const char* section, const char* entry, int32_t value) {
  const std::string sectionKey = key + "\\" + section;
  HKEY opened = nullptr;
  // Opens the key when it exists and creates it, with any missing parents, when it does not.
  LSTATUS status = RegCreateKeyExA(HKEY_CURRENT_USER, sectionKey.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (status == ERROR_SUCCESS) {
    const DWORD data = static_cast<DWORD>(value);
    status = RegSetValueExA(opened, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                            sizeof data);
    RegCloseKey(opened);
  }
  if (status != ERROR_SUCCESS) {
    DebugPrintf("Can't write setting %s/%s under HKCU\\%s (error %ld)\n", section, entry,
                key.c_str(), static_cast<long>(status));
    return false;
  }
  return true;
}

std::string ApplicationNameFromPath(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // The folder is already gone, so a dot in its name cuts nothing. "Tiklo.old.exe" gives
  // "Tiklo.old", and a name whose only dot comes first stays whole.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string RunningApplicationName() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means a truncated path, which gives an empty name instead of a partial
  // one.
  return ApplicationNameFromPath(std::string(path, length < MAX_PATH ? length : 0));
}
