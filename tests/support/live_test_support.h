// Helpers for the tests that run the live-media server: tiklo-cli against
// the server registered in a private XDG_CONFIG_HOME, and the files it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

// tiklo-cli (TIKLO_CLI_PATH) running in runDir, its output read through
// pipes (ChildProcess::WaitFor, Finish).
class CliProcess : public ChildProcess {
 public:
  CliProcess(const std::string& runDir, const std::vector<std::string>& args);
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
