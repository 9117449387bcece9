#include "app/win32/registry_profile.h"

#include "app/win32/windows_api.h"

#include <utility>

#include "dialog/settings_profile.h"
#include "platform/debug_output.h"

RegistryProfile::RegistryProfile(std::string applicationName)
    : key(std::string("Software\\") + kSettingsVendor + "\\" + std::move(applicationName)) {}

int32_t RegistryProfile::GetProfileInt(const char* section, const char* entry,
                                       int32_t defaultValue) const {
  DWORD value = 0;
  DWORD size = sizeof value;
  const std::string sectionKey = key + "\\" + section;
  if (RegGetValueA(HKEY_CURRENT_USER, sectionKey.c_str(), entry, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return defaultValue;
  }
  return static_cast<int32_t>(value);
}

bool RegistryProfile::WriteProfileInt(const char* section, const char* entry, int32_t value) {
  const std::string sectionKey = key + "\\" + section;
  HKEY opened = nullptr;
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
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string RunningApplicationName() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return ApplicationNameFromPath(std::string(path, length < MAX_PATH ? length : 0));
}
