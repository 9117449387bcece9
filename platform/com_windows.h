// COM on Windows: the system's own types, result codes and runtime.
// Included through platform/com.h.
#pragma once

#include <objbase.h>
#include <olectl.h>
#include <winerror.h>

// A server library that cannot be loaded.
constexpr HRESULT HRESULT_MOD_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);

// Marks what a server library exports.
#define DLL_EXPORT extern "C" __declspec(dllexport)
