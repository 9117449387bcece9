// The one way tests start a program: in a process group of its own, its
// output to files or read through pipes, ended with everything it started at
// the latest when the object goes. Linux only (the Windows tests have
// tests/windows/windows_process.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// How a child starts. Standard output and error each go to a file, to a
// pipe the test reads (Out(), Err()) when the name is empty, or stay the
// test's own for "-"; the same file for both makes one log.
struct ChildOptions {
  std::string dir{};               // working folder; empty: the test's own
  std::string outFile{};
  std::string errFile{};
  std::vector<std::string> env{};  // "NAME=value" set for the child over the test's environment
};

class ChildProcess {
 public:
  // Runs argv[0] (searched in PATH when it has no '/'). Throws when the
  // process cannot be made; a program that cannot be run exits with 127.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
  // Standard output and error both to `logFile`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills whatever is left of the group and reaps the child.
  ~ChildProcess();

  pid_t Pid() const { return pid; }
  // Sends `signal` to the child alone, while it has not been reaped.
  void Signal(int signal) const;

  // Reads the pipes until done(out, err) holds, both pipes are closed or
  // timeoutMs pass; whether done held.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
               int timeoutMs);
  // Waits until the child ends, reading the pipes meanwhile; its exit code,
  // or -1 when it was ended by a signal or still runs at `deadline` (it is
  // then left running).
  int Wait(std::chrono::steady_clock::time_point deadline);
  // As Wait, but a child still running after timeoutMs is killed.
  int Finish(int timeoutMs);
  // Ends the child if it still runs (SIGCONT and SIGTERM, SIGKILL after 2 s);
  // its wait status.
  int End();
  // The wait status once the child has been reaped, else -1.
  int Status() const { return reaped ? status : -1; }

  // Closes the pipes: a child that writes on then meets a closed pipe.
  void CloseOutput();
  const std::string& Out() const { return out; }
  const std::string& Err() const { return err; }

 private:
  // One poll of the open pipes for at most timeoutMs: 1 when something was
  // read or a pipe closed, 0 when nothing came, -1 when both are closed.
  int ReadSome(int timeoutMs);
  // Reaps the child if it has ended; whether it has.
  bool TryReap();

  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;
};

// Runs `command` with /bin/sh in a ChildProcess and waits for it; what
// std::system would return (the wait status).
int RunShell(const std::string& command);
