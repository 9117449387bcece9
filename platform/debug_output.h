// Debugger output: the stand-in for OutputDebugString. On Linux the text goes
// to standard error as it stands (callers end their messages with '\n').
#pragma once

#include "platform/printf_format.h"

void DebugOutput(const char* text);
void DebugPrintf(const char* format, ...) TIKLO_PRINTF_FORMAT(1, 2);
