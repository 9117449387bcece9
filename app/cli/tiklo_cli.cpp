// tiklo-cli: the logger without a window, for machines without a display and
// for automated runs. Output files go to the working directory; the status
// text of every row goes to standard output.
#include <getopt.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "analysis/device_file.h"
#include "logger/logger_state.h"
#include "logger/settings_tables.h"
#include "metrics/metrics_server.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/console_output.h"
#include "platform/output_file.h"
#include "platform/stop_request.h"

namespace {

// Exit statuses, as the usage text lists them.
constexpr int kExitDone = 0;
constexpr int kExitSetUpError = 1;
constexpr int kExitBadOption = 2;
constexpr int kExitWriteFailed = 3;
constexpr int kExitWaitFailed = 4;
constexpr int kExitDeviceFilesFailed = 5;

// The usage text, each line within 79 columns so that an 80-column console
// does not wrap it; the %s are filled per build (PrintUsage).
constexpr const char* kUsage =
    "Usage: tiklo-cli [--period SECONDS] [--step-ms MS] [--check-step]\n"
    "                 [--duration SECONDS]%s\n"
    "Logs the clocks and the frame timing of the device server's devices into\n"
    "times.csv and per-device files in the current directory.\n"
    "  --period SECONDS    time between rows: 1, 3, 5, 10, 30 or 60 (default 60);\n"
    "                      another value from 1 up takes the largest of these not\n"
    "                      above it, which is said\n"
    "  --step-ms MS        step-over threshold: 1, 2, 3, 5, 10, 20 or 40\n"
    "                      (default 10), chosen the same way\n"
    "  --check-step        write step-over files from the start\n"
    "  --duration SECONDS  stop this long after the start, set-up included; 0 stops\n"
    "                      after set-up's row (default: run until\n"
    "                      %s,\n"
    "                      or until standard output is closed)\n"
    "%s"
    "  --help              show this text\n"
    "Exit status: 0 done; 1 times.csv could not be opened%s; 2 bad option;\n"
    "3 an output file could not be written in full (disk full, I/O error);\n"
    "4 waiting for the next tick failed;\n"
    "5 a device's file could not be opened, so the device was not logged in full.\n"
    "When several apply, the lowest.\n";

struct Options {
  int32_t periodSeconds = 60;
  int32_t stepMs = 10;
  bool checkStep = false;
  int32_t durationSeconds = -1;  // -1: until a signal
  std::string metricsAddress;    // "": no metrics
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

// How a run stops differs per OS; --metrics, and the exit status that
// belongs to it, only in a build that serves metrics.
void PrintUsage(std::FILE* out) {
  const bool metrics = MetricsServer::Available();
  std::fprintf(out, kUsage, metrics ? " [--metrics ADDRESS:PORT]" : "", kStopRequestNames,
               metrics ? "  --metrics ADDRESS:PORT\n"
                         "                      serve Prometheus metrics at "
                         "http://ADDRESS:PORT/metrics,\n"
                         "                      listening on that address only (e.g. "
                         "192.168.1.20:9464,\n"
                         "                      [::1]:9464; a name: each of its addresses; "
                         "port 0: a\n"
                         "                      free one, said on standard error)\n"
                       : "",
               metrics ? ",\nor no metrics served on the address given" : "");
}

enum class Parsed { kRun, kHelpShown, kUsageError };

Parsed UsageError(const std::string& message) {
  std::fprintf(stderr, "tiklo-cli: %s\n", message.c_str());
  PrintUsage(stderr);
  return Parsed::kUsageError;
}

enum OptionId { kPeriod = 1, kStepMs, kCheckStep, kDuration, kMetrics, kHelp };

// A usage error is reported on standard error.
Parsed ParseOptions(int argc, char** argv, Options* options) {
  static const option kOptions[] = {
      {"period", required_argument, nullptr, kPeriod},
      {"step-ms", required_argument, nullptr, kStepMs},
      {"check-step", no_argument, nullptr, kCheckStep},
      {"duration", required_argument, nullptr, kDuration},
      {"metrics", required_argument, nullptr, kMetrics},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below are ours
  // '+': stop at the first argument that is no option; ':': report a
  // missing value apart from an unknown option.
  for (int id; (id = getopt_long(argc, argv, "+:", kOptions, nullptr)) != -1;) {
    const std::string arg = argv[optind - 1];
    int32_t* value = nullptr;
    switch (id) {
      case kHelp:
        PrintUsage(stdout);
        return Parsed::kHelpShown;
      case kCheckStep:
        options->checkStep = true;
        continue;
      case kPeriod:
        value = &options->periodSeconds;
        break;
      case kStepMs:
        value = &options->stepMs;
        break;
      case kDuration:
        value = &options->durationSeconds;
        break;
      case kMetrics:
        if (!IsListenAddress(optarg)) {
          return UsageError("bad value '" + std::string(optarg) + "' for --metrics (ADDRESS:PORT)");
        }
        options->metricsAddress = optarg;
        continue;
      case ':':
        return UsageError("missing value for " + arg);
      default:
        return UsageError("unknown option '" + arg + "'");
    }
    const std::string bad =
        "bad value '" + std::string(optarg) + "' for --" + kOptions[id - kPeriod].name;
    if (!ParseInt(optarg, value) || (value == &options->durationSeconds && *value < 0)) {
      return UsageError(bad);
    }
    // No entry lies at or below these, so none can stand in for them.
    if (value == &options->periodSeconds && *value < kPeriodSeconds[0]) {
      return UsageError(bad + " (" + EntriesText(kPeriodSeconds, kPeriodCount) + ")");
    }
    if (value == &options->stepMs && *value < kThresholdsMs[0]) {
      return UsageError(bad + " (" + EntriesText(kThresholdsMs, kThresholdCount) + ")");
    }
  }
  if (optind < argc) return UsageError("unknown option '" + std::string(argv[optind]) + "'");
  return Parsed::kRun;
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
    if (outputClosed) return;
    std::string lines;
    if (rowsShown++ > 0) lines = "\n";
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lines.push_back(text[i]);
    }
    lines.push_back('\n');
    // Each row as it comes, also into a pipe; on a console in its own
    // characters. A reader that went away (EPIPE: `| head`) ends the run like
    // a signal, with every file completed.
    if (!WriteConsoleText(stdout, lines)) {
      outputClosed = true;
      RequestStop();
    }
  }

  bool timerRunning = false;
  uint32_t timerIntervalMs = 0;
  bool outputClosed = false;

 private:
  int rowsShown = 0;
};

// Ticks at the timer's interval until `end` (the monotonic clock's ns) or a
// signal asks to stop: on the server's thread while it can, which this
// thread then only watches; else here. A late tick is not made up for: the
// next one follows a full interval later. False, with the reason on
// standard error, when waiting failed for another reason than a signal.
// *how says what ended it.
bool RunTimer(LoggerState& logger, const ConsoleWindow& window, const Clock& clock, int64_t end,
              StopReason* how) {
  how->kind = StopKind::kDuration;
  const int64_t intervalNs = static_cast<int64_t>(window.timerIntervalMs) * 1000000;
  int64_t next = clock.MonotonicNs() + intervalNs;
  bool watching = logger.TickOnServerThread();
  while (!StopRequested() && window.timerRunning) {
    int err = 0;
    if (watching) {
      const ServerCalls::Watch watch = logger.WatchTicks(end);
      if (watch.kind == ServerCalls::Watch::kWaitFailed) err = watch.error;
      if (watch.kind == ServerCalls::Watch::kTaken) {
        watching = false;
        next = clock.MonotonicNs();
      }
    } else {
      err = clock.WaitUntilNs(std::min(next, end));
    }
    if (err == EINTR) continue;
    if (err != 0) {
      std::fprintf(stderr, "tiklo-cli: waiting for the next tick failed: %s\n", std::strerror(err));
      how->kind = StopKind::kWaitFailed;
      return false;
    }
    if (clock.MonotonicNs() >= end) break;
    if (watching) continue;
    RunGuardedTick(logger);
    // Once the call left behind has returned, the ticks go back.
    watching = logger.TickOnServerThread();
    next += intervalNs;
    const int64_t now = clock.MonotonicNs();
    if (next <= now) next = now + intervalNs;
  }
  if (window.outputClosed) {
    how->kind = StopKind::kStdoutClosed;
  } else if (StopRequested()) {
    how->kind = StopKind::kSignal;
    how->signal = StopRequestName();
  }
  return true;
}

// The exit status for `status` so far, once the files are closed: the
// lowest of those that apply.
int FinalStatus(int status) {
  if (OutputFailureCount() > 0 && (status == kExitDone || status > kExitWriteFailed)) {
    status = kExitWriteFailed;
  }
  if (DeviceFileFailureCount() > 0 && status == kExitDone) status = kExitDeviceFilesFailed;
  return status;
}

// Why CoCreateInstance gave no server, for the one line that says so.
std::string NoServerReason(HRESULT hr) {
  const std::string clsid = GuidToString(CLSID_DeviceServer);
  switch (hr) {
    case REGDB_E_CLASSNOTREG:
      return "no server is registered for the class " + clsid;
    case HRESULT_MOD_NOT_FOUND:
      return "the library registered for the class " + clsid + " cannot be loaded";
    case CO_E_ERRORINDLL:
      return "the library registered for the class " + clsid + " exports no DllGetClassObject";
    case CLASS_E_CLASSNOTAVAILABLE:
      return "the registered library does not serve the class " + clsid;
    case kServerTimedOut:
      return "the server did not answer in time";
    default:
      char text[160];
      std::snprintf(text, sizeof text,
                    "the server did not start (result 0x%08X); see its messages above",
                    static_cast<unsigned>(hr));
      return text;
  }
}

// The set-up text names the reason; the folder is said beside it, since a
// program started from a shortcut did not choose it.
std::string WorkingFolderText() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) return "unknown (" + error.message() + ")";
  const std::u8string text = folder.u8string();
  return std::string(text.begin(), text.end());
}

// The entry of `table` that the option `name`'s `value` selects, said on
// standard error when it is no entry.
int32_t Selected(const char* name, int32_t value, const int* table, int n) {
  const int32_t entry = table[SelectEntry(table, n, value)];
  if (entry != value) {
    std::fprintf(stderr, "tiklo-cli: --%s %d is not %s; %d is used\n", name, value,
                 EntriesText(table, n).c_str(), entry);
  }
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  // --duration counts from here: a set-up that hangs does not make the run longer.
  const Clock& clock = SystemClock();
  const int64_t startNs = clock.MonotonicNs();
  const Utf8ConsoleOutput console;  // device names in the status text are UTF-8
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kRun:
      break;
    case Parsed::kHelpShown:
      return kExitDone;
    case Parsed::kUsageError:
      return kExitBadOption;
  }
  const int32_t periodSeconds =
      Selected("period", options.periodSeconds, kPeriodSeconds, kPeriodCount);
  const int32_t thresholdMs = Selected("step-ms", options.stepMs, kThresholdsMs, kThresholdCount);

  CatchStopRequests();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int status = kExitDone;
  std::unique_ptr<MetricsServer> metrics;
  if (!options.metricsAddress.empty()) {
    std::string error;
    metrics = MetricsServer::Start(options.metricsAddress, &error);
    if (!metrics) {
      std::fprintf(stderr, "tiklo-cli: no metrics: %s\n", error.c_str());
      CoUninitialize();
      return kExitSetUpError;
    }
    // Said, since a name or port 0 leaves where open to the system.
    std::fprintf(stderr, "tiklo-cli: metrics at %s\n", MetricsUrls(*metrics).c_str());
  }
  {
    const int64_t endNs =
        options.durationSeconds < 0
            ? INT64_MAX
            : startNs + static_cast<int64_t>(options.durationSeconds) * 1000000000;
    ServerCallLimits limits;
    // Set-up gives up on the server when the run is over; a run of 0 s
    // still waits for it, to log its one row with the devices.
    if (options.durationSeconds > 0) {
      const int64_t leftMs = std::max<int64_t>(0, (endNs - clock.MonotonicNs()) / 1000000);
      limits.setUpMs = static_cast<int32_t>(std::min<int64_t>(limits.setUpMs, leftMs));
    }
    ConsoleWindow window;
    LoggerState logger(window, clock, limits);
    logger.SetIdentity("tiklo-cli", TIKLO_VERSION);
    logger.SetPeriodMs(static_cast<uint32_t>(periodSeconds) * 1000);
    logger.SetStepThresholdMs(thresholdMs);
    if (metrics) {
      logger.SetRowObserver(&metrics->Observer());
      logger.SetMetricsServed(options.metricsAddress, metrics->Addresses(), "");
    }
    const std::string error = logger.StartLogging();
    StopReason how;
    if (!error.empty()) {
      WriteConsoleText(stderr, error + "\ntiklo-cli: log folder: " + WorkingFolderText() + "\n");
      status = kExitSetUpError;
      how.kind = StopKind::kSetUpFailed;
    } else {
      if (FAILED(logger.ServerResult())) {
        std::fprintf(stderr, "tiklo-cli: running without a device server: %s\n",
                     NoServerReason(logger.ServerResult()).c_str());
      }
      if (options.checkStep) logger.ArmCaptures(thresholdMs);
      if (!RunTimer(logger, window, clock, endNs, &how)) status = kExitWaitFailed;
    }
    how.exitStatus = [&status] { return FinalStatus(status); };
    logger.StopLogging(how);
  }
  StopCompleted();
  CoUninitialize();
  if (OutputFailureCount() > 0) {
    std::fprintf(stderr, "tiklo-cli: %d output files could not be written in full\n",
                 OutputFailureCount());
  }
  if (DeviceFileFailureCount() > 0) {
    std::fprintf(stderr, "tiklo-cli: %d device files could not be opened\n",
                 DeviceFileFailureCount());
  }
  return FinalStatus(status);
}
