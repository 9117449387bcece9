#include "tests/windows/windows_process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "tests/support/test_support.h"

namespace {

HANDLE Inheritable(const char* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const std::string& commandLine, unsigned timeoutMs) {
  ProcessResult result;
  HANDLE out = Inheritable("out.txt");
  HANDLE err = Inheritable("err.txt");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  const bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(out);
  CloseHandle(err);
  if (started) {
    result.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!result.finished) {
      TerminateProcess(process.hProcess, 255);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  result.out = ReadFile("out.txt");
  result.err = ReadFile("err.txt");
  return result;
}

std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string Quoted(const std::string& path) {
  // Appended piece by piece: "\"" + a temporary trips GCC 12's -Wrestrict.
  std::string text = "\"";
  text += WindowsPath(path);
  text += '"';
  return text;
}

ProcessResult Regsvr32(const char* flags, const std::string& library) {
  return RunProcess(std::string("regsvr32 /s ") + flags + Quoted(library), 60000);
}
