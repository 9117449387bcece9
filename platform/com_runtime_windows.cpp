#include "platform/com_runtime.h"

std::string GuidToString(const GUID& guid) {
  wchar_t wide[39];
  StringFromGUID2(guid, wide, 39);  // braced and upper case, as the registry writes it
  char text[39];
  for (int i = 0; i < 39; ++i) text[i] = static_cast<char>(wide[i]);  // ASCII only
  return text;
}
