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

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits up to timeoutMs for the child; true when it was reaped.
bool Reap(pid_t pid, int timeoutMs, int* status) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (true) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || done < 0) return true;
    if (MonotonicMs() >= deadline) return false;
    usleep(10'000);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw = Argv(args);
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    execvp(raw[0], raw.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { End(); }

void ChildProcess::Signal(int signal) const {
  if (!reaped) kill(pid, signal);
}

int ChildProcess::End() {
  if (reaped) return status;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (!Reap(pid, 2000, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  reaped = true;
  return status;
}

CliProcess::CliProcess(const std::string& runDir, const std::vector<std::string>& args) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all{TIKLO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> raw = Argv(all);
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (chdir(runDir.c_str()) != 0) _exit(127);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
}

CliProcess::~CliProcess() {
  if (pid > 0) Finish(0);
}

void CliProcess::Signal(int signal) const {
  if (pid > 0) kill(pid, signal);
}

bool CliProcess::ReadSome(int timeoutMs) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  if (outFd < 0 && errFd < 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out : err).append(buffer, n);
    } else {
      close(fds[i].fd);
      (i == 0 ? outFd : errFd) = -1;
    }
  }
  return true;
}

bool CliProcess::WaitFor(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (!done(out, err)) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0 || !ReadSome(static_cast<int>(std::min<int64_t>(left, 100)))) {
      return done(out, err);
    }
  }
  return true;
}

int CliProcess::Finish(int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (MonotonicMs() < deadline && ReadSome(100)) {
  }
  int status = 0;
  // Its output closed as it exits: a moment more to be reaped.
  const int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 0) + 1000;
  if (!Reap(pid, static_cast<int>(left), &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  pid = -1;
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  outFd = errFd = -1;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

int64_t MissingBetween(const std::vector<int64_t>& frames, int64_t first, int64_t last) {
  const std::set<int64_t> seen(frames.begin(), frames.end());
  int64_t missing = 0;
  for (int64_t f = first + 1; f <= last; ++f) missing += seen.count(f) == 0 ? 1 : 0;
  return missing;
}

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
  const std::string command =
      std::string("'") + REGSVR_PATH + "' '" + GSTSERVER_PATH + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tiklo-regsvr failed");
}

LiveServerEnvironment::~LiveServerEnvironment() {
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_DIRS");
}

void LiveServerEnvironment::WriteConfig(const std::string& text) const {
  std::ofstream(temp.path() + "/config/tiklo/gstserver.conf", std::ios::binary) << text;
}
