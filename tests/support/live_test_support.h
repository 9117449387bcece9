// Helpers for the tests that run the live-media server: processes the test
// starts and ends, tiklo-cli against the server registered in a private
// XDG_CONFIG_HOME, and the files it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// A process the test started; ended (SIGTERM, then SIGKILL after 2 s) and
// reaped at the latest on destruction.
class ChildProcess {
 public:
  // argv[0] is looked up in PATH; standard output and error go to logFile.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid; }
  void Signal(int signal) const;
  // Ends the process if it still runs; its wait status.
  int End();

 private:
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

// tiklo-cli running in a directory, its output read as it comes.
class CliProcess {
 public:
  CliProcess(const std::string& runDir, const std::vector<std::string>& args);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads output until done(out, err) holds, the process ends or timeoutMs
  // pass; whether done held.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
               int timeoutMs);
  // Reads everything until the process ends (at most timeoutMs, then it is
  // killed); its exit code, -1 when it did not exit by itself.
  int Finish(int timeoutMs);
  const std::string& Out() const { return out; }
  const std::string& Err() const { return err; }
  // Sends a signal while the process runs (SIGSTOP to stall it, SIGINT to end it).
  void Signal(int signal) const;

 private:
  // One poll of both pipes; false once both are closed.
  bool ReadSome(int timeoutMs);

  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;
};

int64_t MonotonicMs();

// Frames missing from `frames` (ascending, unique) after `first` up to and
// including `last`.
int64_t MissingBetween(const std::vector<int64_t>& frames, int64_t first, int64_t last);

// Milliseconds since midnight of a "HH:MM:SS.mmm" text.
int64_t TimeTextMs(const std::string& text);

// The environment of one test: a private XDG_CONFIG_HOME with the
// live-media server registered, a run directory, and the server's
// configuration file.
class LiveServerEnvironment {
 public:
  LiveServerEnvironment();
  ~LiveServerEnvironment();
  LiveServerEnvironment(const LiveServerEnvironment&) = delete;
  LiveServerEnvironment& operator=(const LiveServerEnvironment&) = delete;

  void WriteConfig(const std::string& text) const;
  const std::string& dir() const { return temp.path(); }
  const std::string& RunDir() const { return runDir; }
  std::string RunFile(const std::string& name) const { return ReadFile(runDir + "/" + name); }

 private:
  ScopedTempDir temp;
  std::string runDir;
};
