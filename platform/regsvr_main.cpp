// tiklo-regsvr [-u] LIBRARY: has an in-process server library register (or,
// with -u, unregister) its classes. Exit status 0 done, 1 failed, 2 usage.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com_runtime.h"

namespace {

constexpr const char* kUsage =
    "Usage: tiklo-regsvr [-u] LIBRARY\n"
    "Has the in-process server LIBRARY register its classes for this user\n"
    "($XDG_CONFIG_HOME/tiklo/classes/, else ~/.config/tiklo/classes/).\n"
    "  -u      unregister them instead\n"
    "  --help  show this text\n"
    "Exit status: 0 done, 1 failed, 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
  if (argc != 2 + (unregister ? 1 : 0) || argv[argc - 1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* library = argv[argc - 1];
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";

  // An absolute path, so that a bare file name means the file here and not a
  // search of the library path.
  char path[PATH_MAX];
  if (realpath(library, path) == nullptr) {
    std::fprintf(stderr, "tiklo-regsvr: %s: %s\n", library, std::strerror(errno));
    return 1;
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "tiklo-regsvr: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, entryName));
  if (entry == nullptr) {
    std::fprintf(stderr, "tiklo-regsvr: %s does not export %s\n", path, entryName);
    dlclose(handle);
    return 1;
  }
  HRESULT hr = entry();
  dlclose(handle);
  if (FAILED(hr)) {
    std::fprintf(stderr, "tiklo-regsvr: %s in %s failed with 0x%08X\n", entryName, path,
                 static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("tiklo-regsvr: %s %s\n", unregister ? "unregistered" : "registered", path);
  return 0;
}
