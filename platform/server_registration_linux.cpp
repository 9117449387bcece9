/*
 * Keeps one text file per class, named after its CLSID, in the user's configuration directory; its
 * one line is the resolved path of the server library. Registering finds that path from an address
 * inside the library, and unregistering deletes the file.
 */
#include "platform/server_registration.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com_runtime.h"
#include "platform/config_dirs.h"
#include "platform/debug_output.h"

namespace {

// "" without a user directory.
std::string UserRegistryFile(const GUID& clsid) {
  std::string dir = UserConfigDir();
  return dir.empty() ? "" : dir + "/tiklo/classes/" + GuidToString(clsid);
}

HRESULT NoUserDirectory(const char* who) {
  DebugPrintf("%s: neither XDG_CONFIG_HOME nor HOME names a directory\n", who);
  return SELFREG_E_CLASS;
}

}  // namespace

HRESULT RegisterServerLibrary(const GUID& clsid, const void* symbol, const char* who) {
  std::string file = UserRegistryFile(clsid);
  if (file.empty()) return NoUserDirectory(who);
  Dl_info self;
  char path[PATH_MAX];
  if (dladdr(symbol, &self) == 0 || realpath(self.dli_fname, path) == nullptr) {
    DebugPrintf("%s: cannot find the library's own path\n", who);
    return SELFREG_E_CLASS;
  }
  std::error_code ec;
  // The error is not looked at here: a directory that could not be made shows when the file fails
  // to open.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::ofstream out(file, std::ios::trunc);
  out << path << "\n";
  // Closed before the test, so that a failure of the last flush counts too.
  out.close();
  if (!out) {
    DebugPrintf("%s: cannot write %s\n", who, file.c_str());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

HRESULT UnregisterServerLibrary(const GUID& clsid, const char* who) {
  std::string file = UserRegistryFile(clsid);
  if (file.empty()) return NoUserDirectory(who);
  std::error_code ec;
  // remove also returns false when there was no file; only ec tells that from a failure.
  if (!std::filesystem::remove(file, ec) && ec) {
    DebugPrintf("%s: cannot remove %s\n", who, file.c_str());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}
