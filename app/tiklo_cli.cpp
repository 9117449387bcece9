// tiklo-cli: the logger without a window, for machines without a display and
// for automated runs. Output files go to the working directory; the status
// text of every row goes to standard output.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logger/logger_state.h"
#include "logger/settings_tables.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"

namespace {

constexpr const char* kUsage =
    "Usage: tiklo-cli [--period SECONDS] [--step-ms MS] [--check-step] [--duration SECONDS]\n"
    "Logs the clocks and the frame timing of the device server's devices into\n"
    "times.csv and per-device files in the current directory.\n"
    "  --period SECONDS    time between rows: 1, 3, 5, 10, 30 or 60 (default 60);\n"
    "                      other values take the largest of these not above them\n"
    "  --step-ms MS        step-over threshold: 1, 2, 3, 5, 10, 20 or 40 (default 10),\n"
    "                      chosen the same way\n"
    "  --check-step        write step-over files from the start\n"
    "  --duration SECONDS  stop after this long (default: at SIGINT or SIGTERM)\n"
    "  --help              show this text\n";

struct Options {
  int32_t periodSeconds = 60;
  int32_t stepMs = 10;
  bool checkStep = false;
  int32_t durationSeconds = -1;  // -1: until a signal
};

bool ParseInt(const char* text, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

enum class Parsed { kRun, kHelpShown, kUsageError };

Parsed UsageError(const std::string& message) {
  std::fprintf(stderr, "tiklo-cli: %s\n%s", message.c_str(), kUsage);
  return Parsed::kUsageError;
}

// A usage error is reported on standard error.
Parsed ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return Parsed::kHelpShown;
    }
    if (arg == "--check-step") {
      options->checkStep = true;
      continue;
    }
    int32_t* value = arg == "--period"     ? &options->periodSeconds
                     : arg == "--step-ms"  ? &options->stepMs
                     : arg == "--duration" ? &options->durationSeconds
                                           : nullptr;
    if (!value) return UsageError("unknown option '" + arg + "'");
    if (++i == argc) return UsageError("missing value for " + arg);
    if (!ParseInt(argv[i], value) || (value == &options->durationSeconds && *value < 0)) {
      return UsageError("bad value '" + std::string(argv[i]) + "' for " + arg);
    }
  }
  return Parsed::kRun;
}

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// Without SA_RESTART, so that a signal cuts the wait for the next tick short.
void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The window the logger runs in: a timer that the main loop serves and a
// status text printed at every row.
class ConsoleWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t intervalMs) override {
    timerIntervalMs = intervalMs;
    timerRunning = true;
  }
  void StopTimer(uint32_t) override { timerRunning = false; }
  void SetStatusText(const std::string& text) override {
    std::string lines;
    if (rowsShown++ > 0) lines = "\n";
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lines.push_back(text[i]);
    }
    lines.push_back('\n');
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }

  bool timerRunning = false;
  uint32_t timerIntervalMs = 0;

 private:
  int rowsShown = 0;
};

timespec FromNs(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Ticks at the timer's interval until the duration is over or a signal asks
// to stop; deadlines are on the monotonic clock, which clock_nanosleep waits
// on as CLOCK_MONOTONIC. A late tick is not made up for: the next one
// follows a full interval later.
void RunTimer(LoggerState& logger, const ConsoleWindow& window, const Clock& clock,
              int32_t durationSeconds) {
  const int64_t intervalNs = static_cast<int64_t>(window.timerIntervalMs) * 1000000;
  const int64_t start = clock.MonotonicNs();
  const int64_t end = durationSeconds < 0 ? INT64_MAX
                                          : start + static_cast<int64_t>(durationSeconds) * 1000000000;
  int64_t next = start + intervalNs;
  while (!stopRequested && window.timerRunning) {
    const timespec deadline = FromNs(std::min(next, end));
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) continue;
    if (next >= end) break;
    RunGuardedTick(logger);
    next += intervalNs;
    const int64_t now = clock.MonotonicNs();
    if (next <= now) next = now + intervalNs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kRun:
      break;
    case Parsed::kHelpShown:
      return 0;
    case Parsed::kUsageError:
      return 2;
  }
  const int32_t periodSeconds =
      kPeriodSeconds[SelectEntry(kPeriodSeconds, kPeriodCount, options.periodSeconds)];
  const int32_t thresholdMs =
      kThresholdsMs[SelectEntry(kThresholdsMs, kThresholdCount, options.stepMs)];

  CatchStopSignals();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int status = 0;
  {
    ConsoleWindow window;
    const Clock& clock = SystemClock();
    LoggerState logger(window, clock);
    logger.SetPeriodMs(static_cast<uint32_t>(periodSeconds) * 1000);
    const std::string error = logger.StartLogging();
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      status = 1;
    } else {
      if (options.checkStep) logger.ArmCaptures(thresholdMs);
      RunTimer(logger, window, clock, options.durationSeconds);
    }
    logger.StopLogging();
  }
  CoUninitialize();
  return status;
}
