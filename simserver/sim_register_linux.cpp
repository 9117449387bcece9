// Registration in our COM stand-in's class registry: the user's file
// $XDG_CONFIG_HOME/tiklo/classes/{CLSID} names this library.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devices/device_server.h"
#include "platform/com_runtime.h"
#include "platform/config_dirs.h"
#include "platform/debug_output.h"

namespace {

// $XDG_CONFIG_HOME/tiklo/classes/{CLSID}; "" without a user directory.
std::string UserRegistryFile() {
  std::string dir = UserConfigDir();
  // The file is named after the class ID, so registering again replaces the one entry instead of
  // adding a second.
  return dir.empty() ? "" : dir + "/tiklo/classes/" + GuidToString(CLSID_DeviceServer);
}

HRESULT NoUserDirectory() {
  DebugOutput("simserver: neither XDG_CONFIG_HOME nor HOME names a directory\n");
  return SELFREG_E_CLASS;
}

}  // namespace

DLL_EXPORT HRESULT DllRegisterServer() {
  std::string file = UserRegistryFile();
  if (file.empty()) return NoUserDirectory();
  Dl_info self;
  char path[PATH_MAX];
  // dladdr fills `self` first, since realpath reads the name from it. That name can be relative to
  // the directory the process started in; realpath makes it absolute, so the entry holds from any
  // directory.
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &self) == 0 ||
      realpath(self.dli_fname, path) == nullptr) {
    DebugOutput("simserver: cannot find the library's own path\n");
    return SELFREG_E_CLASS;
  }
  std::error_code ec;
  // The error is not looked at here: without the directory the stream below fails to open, and the
  // check after close() reports it.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::ofstream out(file, std::ios::trunc);
  out << path << "\n";
  // Closing flushes the buffer, so the check below also catches a write that fails only then, as
  // on a full disk.
  out.close();
  if (!out) {
    DebugPrintf("simserver: cannot write %s\n", file.c_str());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

DLL_EXPORT HRESULT DllUnregisterServer() {
  std::string file = UserRegistryFile();
  if (file.empty()) return NoUserDirectory();
  std::error_code ec;
  // remove() gives false with `ec` clear when there is no such file, so unregistering twice still
  // succeeds.
  if (!std::filesystem::remove(file, ec) && ec) {
    DebugPrintf("simserver: cannot remove %s\n", file.c_str());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}
