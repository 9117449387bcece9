/*
 * Gives a test its own configuration home with the live-media server registered in it, starts
 * tiklo-cli in a chosen directory, and evaluates frame numbers and time texts. The XDG variables
 * belong to the whole process, so two environments alive at once would overwrite each other's.
 */
#include "tests/support/live_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

std::vector<std::string> CliArgv(const std::vector<std::string>& args) {
  std::vector<std::string> all{TIKLO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

CliProcess::CliProcess(const std::string& runDir, const std::vector<std::string>& args)
    : ChildProcess(CliArgv(args), ChildOptions{.dir = runDir}) {}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Counts over (first, last]: frames 1, 2, 5 with first 1 and last 5 give 2, for 3 and 4. It gives
// 0 when last is not above first.
int64_t MissingBetween(const std::vector<int64_t>& frames, int64_t first, int64_t last) {
  const std::set<int64_t> seen(frames.begin(), frames.end());
  int64_t missing = 0;
  for (int64_t f = first + 1; f <= last; ++f) missing += seen.count(f) == 0 ? 1 : 0;
  return missing;
}

// "01:02:03.045" gives 3,723,045. The fraction is read as a whole number, so it needs all three
// digits; at() throws when a part is absent.
int64_t TimeTextMs(const std::string& text) {
  const std::vector<std::string> hms = Split(text, ':');
  const std::vector<std::string> sms = Split(hms.at(2), '.');
  return ((std::stoll(hms.at(0)) * 60 + std::stoll(hms.at(1))) * 60 + std::stoll(sms.at(0))) *
             1000 +
         std::stoll(sms.at(1));
}

LiveServerEnvironment::LiveServerEnvironment() : runDir(temp.path() + "/run") {
  const std::string config = temp.path() + "/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (temp.path() + "/no-config").c_str(), 1);
  std::filesystem::create_directories(config + "/tiklo");
  std::filesystem::create_directories(runDir);
  // The quotes keep a path with spaces one word for the shell.
  const std::string command =
      std::string("'") + REGSVR_PATH + "' '" + GSTSERVER_PATH + "' >/dev/null";
  if (RunShell(command) != 0) throw std::runtime_error("tiklo-regsvr failed");
}

LiveServerEnvironment::~LiveServerEnvironment() {
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_DIRS");
}

void LiveServerEnvironment::WriteConfig(const std::string& text) const {
  // Replaces the former text; the temporary stream closes with this statement, so the file is
  // written before the method returns.
  std::ofstream(temp.path() + "/config/tiklo/gstserver.conf", std::ios::binary) << text;
}
