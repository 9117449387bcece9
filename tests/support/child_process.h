// A program a test starts, in a process group of its own, so that the test
// can end it with everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // Runs argv[0] (searched in PATH) with standard output to `outFile` and
  // standard error to `errFile`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills whatever is left of the group and reaps the child.
  ~ChildProcess();

  // Sends `signal` to the child alone.
  void Signal(int signal);
  // The exit status, or -1 when it has not ended by `deadline` (or was
  // killed by a signal).
  int Wait(std::chrono::steady_clock::time_point deadline);

 private:
  pid_t pid = -1;
  bool done = false;
  int code = -1;
};
