// Per-user registration of an in-process server library in the on-disk
// class registry ($XDG_CONFIG_HOME/tiklo/classes/{CLSID}), what a library's
// DllRegisterServer and DllUnregisterServer do. Problems go to the debug
// output, prefixed with `who`.
#pragma once

#include "platform/com.h"

// Registers the library that holds `symbol` (any address inside it) for
// clsid, replacing the user's earlier registration of the class.
HRESULT RegisterServerLibrary(const GUID& clsid, const void* symbol, const char* who);
// Removes the user's registration of clsid; S_OK when there was none.
HRESULT UnregisterServerLibrary(const GUID& clsid, const char* who);
