/*
 * Formats class ids as text and uses that text to find a server's path in the registry.
 */
#include "platform/com_runtime.h"

std::string GuidToString(const GUID& guid) {
  // 38 characters and the terminating null, which the loop below copies too.
  wchar_t wide[39];
  StringFromGUID2(guid, wide, 39);  // braced and upper case, as the registry writes it
  char text[39];
  for (int i = 0; i < 39; ++i) text[i] = static_cast<char>(wide[i]);  // ASCII only
  return text;
}

std::string RegisteredServerLibrary(const GUID& clsid) {
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  char path[MAX_PATH * 4] = {};
  DWORD size = sizeof path;
  // A missing key or a path too long for the buffer gives "".
  if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  return path;
}
