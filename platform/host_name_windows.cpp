/*
 * Gives the computer's NetBIOS name, or localhost when the call fails.
 */
#include <windows.h>

#include "platform/host_name.h"

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size) || size == 0) return "localhost";
  // On success size holds the length without the terminator.
  return std::string(name, size);
}
