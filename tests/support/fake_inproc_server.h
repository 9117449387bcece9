// A minimal in-process server, built as shared libraries for the COM
// runtime's tests: one class whose objects report which library made them.
#pragma once

#include <cstdint>

#include "platform/com.h"

// {0D4F1B7A-6C2E-4A93-8B15-E2C07A9D3F61}
constexpr GUID CLSID_TestTagged = {
    0x0D4F1B7A, 0x6C2E, 0x4A93, {0x8B, 0x15, 0xE2, 0xC0, 0x7A, 0x9D, 0x3F, 0x61}};
// {7E2B9C04-1F6D-4B58-A3E7-5C90D21F8B4A}
constexpr GUID IID_ITagged = {
    0x7E2B9C04, 0x1F6D, 0x4B58, {0xA3, 0xE7, 0x5C, 0x90, 0xD2, 0x1F, 0x8B, 0x4A}};

struct ITagged : IUnknown {
  virtual char Tag() = 0;  // 3: which server made the object
};

// Objects of the library alive now, class factories included.
extern "C" {
using TestServerLiveObjectsFn = int (*)();
}
