// Starting programs from Windows tests: a command line run in a folder with
// its standard output and error in files, waited for with a time limit.
#pragma once

#include <string>

struct ProcessResult {
  bool finished = false;  // false: killed at the time limit
  unsigned long exitCode = 0;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
};

// Runs `commandLine` in the current folder; out.txt and err.txt there take
// its output. A process still running after `timeoutMs` is ended.
ProcessResult RunProcess(const std::string& commandLine, unsigned timeoutMs);

// A path as Windows programs take it: Linux paths under Wine's drive Z:,
// backslashes.
std::string WindowsPath(std::string path);

// `path` as WindowsPath gives it, in double quotes, for a command line.
std::string Quoted(const std::string& path);

// regsvr32 /s with `flags` ("" to register, "/u " to unregister) on the
// server library `library`.
ProcessResult Regsvr32(const char* flags, const std::string& library);
