/*
 * Takes both places from environment variables as they stand; an unset one gives an empty result.
 */
#include <cstdlib>

#include "platform/config_dirs.h"

std::string UserConfigDir() {
  const char* appData = std::getenv("APPDATA");
  return appData != nullptr ? appData : "";
}

std::vector<std::string> SystemConfigDirs() {
  const char* programData = std::getenv("PROGRAMDATA");
  if (programData == nullptr) return {};
  return {programData};
}
