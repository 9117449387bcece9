// The COM runtime: CoInitializeEx, CoCreateInstance and the rest come from
// platform/com.h (the system's on Windows, our stand-in on Linux); this adds
// what both flavours share.
#pragma once

#include <string>

#include "platform/com.h"

// What an in-process server library exports.
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// Also the type of DllUnregisterServer.
using DllRegisterServerFn = HRESULT (*)();
}

// The library registered for `clsid` (its path, as the registry holds it);
// "" when none is, or when a class object of this process serves it.
std::string RegisteredServerLibrary(const GUID& clsid);

// "{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}": braced, upper case.
std::string GuidToString(const GUID& guid);
