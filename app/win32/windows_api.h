// <windows.h> for the shell, without its GetProfileInt and WriteProfileInt
// macros, which would rename the settings store's functions.
#pragma once

#include <windows.h>

#undef GetProfileInt
#undef WriteProfileInt
