/*
 * Starts a child with fork and exec, collects its output and reaps it. ReadSome is the one step
 * that moves pipe data into out and err; WaitFor and Wait loop over it, and Finish and End build
 * on Wait, adding signals when the child outlasts its time. Once reaped is set, status holds the
 * result and the pid is not waited for again. The destructor kills the group even after the child
 * was reaped, since other members may still run.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The environment the child gets: the test's, with `overrides` set.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string text = *var;
    // Keyed by name, so an override replaces the inherited entry instead of adding a second one:
    // "TZ=UTC" is kept whole under "TZ".
    vars[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& text : overrides) vars[text.substr(0, text.find('='))] = text;
  std::vector<std::string> env;
  for (auto& [name, text] : vars) env.push_back(std::move(text));
  return env;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged until exec. The
// closing null marks the end of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> raw;
  for (std::string& text : texts) raw.push_back(text.data());
  raw.push_back(nullptr);
  return raw;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // Everything the child needs is made here: the test has threads, so the
  // child does only what is safe after fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> rawArgs = Pointers(args);
  std::vector<char*> rawEnv = Pointers(env);
  const bool sameLog = !options.outFile.empty() && options.outFile == options.errFile;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if ((options.outFile.empty() && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.errFile.empty() && pipe2(errPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  const auto openLog = [](const std::string& name) {
    // -2 keeps the test's own stream. It must differ from -1, a failed open, on which the child
    // exits with 126.
    if (name == "-") return -2;
    return open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  };
  const int outFile = options.outFile.empty() ? -1 : openLog(options.outFile);
  // One log for both streams is opened once: they then share a file offset, where two separate
  // opens would let them overwrite each other.
  const int errFile = options.errFile.empty() || sameLog ? -1 : openLog(options.errFile);
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const bool searchPath = argv[0].find('/') == std::string::npos;

  pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // The child leads a group whose id is its pid, so kill(-pid, ...) also reaches what it starts,
    // as long as that stays in the group.
    setpgid(0, 0);
    const int outTarget = options.outFile.empty() ? outPipe[1] : outFile;
    const int errTarget = sameLog ? outFile : options.errFile.empty() ? errPipe[1] : errFile;
    if (outTarget == -1 || errTarget == -1) _exit(126);
    if (outTarget >= 0) dup2(outTarget, STDOUT_FILENO);
    if (errTarget >= 0) dup2(errTarget, STDERR_FILENO);
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    if (searchPath) {
      execvpe(rawArgs[0], rawArgs.data(), rawEnv.data());
    } else {
      execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    }
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that it holds before the child runs
  // The parent has to drop its write ends, or the pipes would never report end of file after the
  // child is gone.
  for (int fd : {outFile, errFile, outPipe[1], errPipe[1]}) {
    if (fd >= 0) close(fd);
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile)
    : ChildProcess(argv, ChildOptions{.outFile = logFile, .errFile = logFile}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
                           const std::string& errFile)
    : ChildProcess(argv, ChildOptions{.outFile = outFile, .errFile = errFile}) {}

ChildProcess::~ChildProcess() {
  CloseOutput();
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  if (!reaped) waitpid(pid, nullptr, 0);
}

void ChildProcess::Signal(int signal) const {
  if (pid > 0 && !reaped) kill(pid, signal);
}

void ChildProcess::CloseOutput() {
  for (int* fd : {&outFd, &errFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int ChildProcess::ReadSome(int timeoutMs) {
  if (outFd < 0 && errFd < 0) return -1;
  // poll ignores entries with a negative descriptor, so a pipe already closed needs no special
  // case.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      (i == 0 ? outFd : errFd) = -1;
    }
  }
  return 1;
}

bool ChildProcess::TryReap() {
  if (reaped) return true;
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == pid || done < 0) reaped = true;
  return reaped;
}

bool ChildProcess::WaitFor(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(out, err)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits in slices of at most 100 ms and asks done again after each. When time is up or both
    // pipes are closed, done gets a last look at the output.
    if (left.count() <= 0 || ReadSome(static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0) {
      return done(out, err);
    }
  }
  return true;
}

int ChildProcess::Wait(std::chrono::steady_clock::time_point deadline) {
  while (!TryReap()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Draining the pipes keeps a child that still writes from blocking.
    if (ReadSome(20) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output written just before the exit may still be in the pipes. The zero timeout takes what is
  // ready without waiting for a grandchild that holds a write end open.
  while (ReadSome(0) > 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::Finish(int timeoutMs) {
  const int code = Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  // The code alone cannot tell a child ended by a signal from one still running, as Wait gives -1
  // for both; reaped can.
  if (reaped) return code;
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  reaped = true;
  return -1;
}

int ChildProcess::End() {
  if (reaped) return status;
  // Without SIGCONT a stopped child would leave SIGTERM pending and run into the SIGKILL after two
  // seconds.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (Wait(std::chrono::steady_clock::now() + std::chrono::seconds(2)) < 0 && !reaped) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    reaped = true;
  }
  return status;
}

int RunShell(const std::string& command) {
  ChildProcess shell({"/bin/sh", "-c", command}, ChildOptions{.outFile = "-", .errFile = "-"});
  shell.Wait(std::chrono::steady_clock::time_point::max());
  return shell.Status();
}
