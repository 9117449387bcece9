// Debugger output: the stand-in for OutputDebugString. On Linux the text goes
// to standard error as it stands (callers end their messages with '\n').
#pragma once

void DebugOutput(const char* text);
void DebugPrintf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
