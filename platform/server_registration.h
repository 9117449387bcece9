// What a server library's DllRegisterServer and DllUnregisterServer do: on
// Linux, the user's entry in our class registry
// ($XDG_CONFIG_HOME/tiklo/classes/{CLSID}); on Windows, the InprocServer32
// key, machine-wide when allowed, else the user's. Problems go to the debug
// output, prefixed with `who`.
#pragma once

#include "platform/com.h"

// Registers the library that holds `symbol` (any address inside it) for
// clsid, replacing an earlier registration of the class.
HRESULT RegisterServerLibrary(const GUID& clsid, const void* symbol, const char* who);
// Removes the registration of clsid; S_OK when there was none.
HRESULT UnregisterServerLibrary(const GUID& clsid, const char* who);
