// tiklo-cli as a user runs it: against the simulated server found through
// the on-disk registry of a private XDG_CONFIG_HOME, in a fresh directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/output_file.h"
#include "tests/support/child_process.h"
#include "tests/support/http_get.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"

namespace {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Frames missing in the stamps of a step-over file, keyed by the frame that
// follows each gap; windows may list a stamp more than once.
std::map<int64_t, int64_t> CapturedGaps(const std::string& text) {
  std::map<int64_t, int64_t> gaps;
  int64_t previous = -1;
  for (const std::string& line : Lines(text)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      previous = -1;
      continue;
    }
    const int64_t frame = std::stoll(Split(line, ';').at(1));
    if (previous >= 0 && frame > previous + 1) gaps[frame] = frame - previous - 1;
    previous = frame;
  }
  return gaps;
}

// A tiklo-cli started in the background, its standard output on a pipe.
// tiklo-cli in runDir, its standard output read through a pipe; standard
// error to `errPath` when it is given.
ChildOptions CliOptions(const std::string& runDir, const std::string& errPath = "") {
  return ChildOptions{.dir = runDir, .errFile = errPath.empty() ? "-" : errPath};
}

std::vector<std::string> CliArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all{TIKLO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Reads until `count` lines containing `mark` have come, for at most 20 s.
bool LinesCame(ChildProcess& child, size_t count, const std::string& mark) {
  return child.WaitFor(
      [&](const std::string& out, const std::string&) {
        size_t seen = 0;
        for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += mark.size()) {
          ++seen;
        }
        return seen >= count;
      },
      20000);
}

// Its wait status; killed when it has not ended within 20 s.
int Ended(ChildProcess& child) {
  child.Finish(20000);
  return child.Status();
}

class TikloCliTest : public ::testing::Test {
 protected:
  TikloCliTest() {
    const std::string config = dir.path() + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/no-config").c_str(), 1);
    std::filesystem::create_directories(config + "/tiklo");
    std::filesystem::create_directories(runDir);
  }

  static void WriteSimConfig(const std::string& text) {
    std::ofstream(std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/simserver.conf") << text;
  }

  static void Register() {
    const std::string command =
        std::string("'") + REGSVR_PATH + "' '" + SIMSERVER_PATH + "' >/dev/null";
    ASSERT_EQ(RunShell(command), 0);
  }

  // Runs tiklo-cli with `args` in runDir, after the shell commands `before`.
  RunResult Cli(const std::string& args, const std::string& before = "") {
    const std::string command = "cd '" + runDir + "' && " + before + "'" + TIKLO_CLI_PATH + "' " +
                                args + " >'" + dir.path() + "/out.txt' 2>'" + dir.path() +
                                "/err.txt'";
    const int status = RunShell(command);
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(dir.path() + "/out.txt");
    result.err = ReadFile(dir.path() + "/err.txt");
    return result;
  }

  std::string RunFile(const std::string& name) { return ReadFile(runDir + "/" + name); }

  std::vector<std::string> RunDirEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScopedTempDir dir;
  const std::string runDir = dir.path() + "/run";
};

TEST_F(TikloCliTest, LogsTheSimulatedServerAndClosesEverythingAtTheEnd) {
  WriteSimConfig(
      "time  \"Clock\" offset_ms=25\n"
      "frame \"Steady\" rate=25\n"
      "frame \"Key\" type=QVNETKEY\n"
      "frame \"Lossy\" rate=25 drop=0.3 seed=7\n");
  Register();
  const RunResult run = Cli("--period 1 --duration 3 --check-step");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // times.csv: the header, then the first row and one per period.
  const std::vector<std::string> times = Lines(RunFile("times.csv"));
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time;  NTP; Steady;#; Lossy;#;");
  EXPECT_EQ(times[1].substr(0, 2), "0;");
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(Split(times[i], ';').size(), 8u) << times[i];

  // Standard output: the status text of every row, a blank line between.
  const std::vector<std::string> out = Lines(run.out);
  ASSERT_EQ(out.size(), (times.size() - 1) * 5 - 1) << run.out;
  for (size_t row = 0; row + 1 < times.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_NE(out[row * 5].find("  System Time"), std::string::npos);
    EXPECT_NE(out[row * 5 + 1].find("  NTP"), std::string::npos);
    EXPECT_EQ(out[row * 5 + 2].substr(0, 3), "1: ");
    EXPECT_EQ(out[row * 5 + 2].substr(out[row * 5 + 2].size() - 8), "  Steady");
    EXPECT_EQ(out[row * 5 + 3].substr(out[row * 5 + 3].size() - 7), "  Lossy");
    if (row * 5 + 4 < out.size()) {
      EXPECT_EQ(out[row * 5 + 4], "");
    }
  }

  // Every file closed: a new open gets the lock.
  for (const char* name : {"times.csv", "Stat_Steady.csv", "Stat_Lossy.csv", "Time10ms_Steady.csv",
                           "Time10ms_Lossy.csv"}) {
    SCOPED_TRACE(name);
    OutputFile file;
    EXPECT_TRUE(FileExists(runDir + "/" + name));
    EXPECT_EQ(file.Open((runDir + "/" + name).c_str()), 0);
  }
  EXPECT_FALSE(FileExists(runDir + "/Stat_Key.csv"));

  // Stat rows chain: each row begins at the last frame the one before
  // accounted. The lossless source drops nothing; the lossy one's drops are
  // the gaps that its step-over windows show.
  for (const char* name : {"Stat_Steady.csv", "Stat_Lossy.csv"}) {
    SCOPED_TRACE(name);
    const std::vector<StepRow> rows = StatRows(RunFile(name));
    ASSERT_GE(rows.size(), 2u);
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].frame0, rows[i - 1].frame0 + rows[i - 1].cnt + rows[i - 1].drops);
    }
  }
  for (const StepRow& row : StatRows(RunFile("Stat_Steady.csv"))) EXPECT_EQ(row.drops, 0);

  const std::vector<StepRow> lossy = StatRows(RunFile("Stat_Lossy.csv"));
  int64_t statDrops = 0;
  for (const StepRow& row : lossy) statDrops += row.drops;
  const int64_t first = lossy.front().frame0;
  const int64_t last = lossy.back().frame0 + lossy.back().cnt + lossy.back().drops;
  int64_t capturedDrops = 0;
  for (const auto& [frame, missing] : CapturedGaps(RunFile("Time10ms_Lossy.csv"))) {
    if (frame > first && frame <= last) capturedDrops += missing;
  }
  EXPECT_GT(statDrops, 0);
  EXPECT_EQ(statDrops, capturedDrops);
}

TEST_F(TikloCliTest, RunsWithoutAServerOnTheClocksAlone) {
  const RunResult run = Cli("--duration 0");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> times = Lines(RunFile("times.csv"));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time; ");
  EXPECT_EQ(times[1].substr(0, 4), "0;0;");
  EXPECT_EQ(Split(run.out, '\n').size(), 1u);
  EXPECT_NE(run.out.find("  System Time\n"), std::string::npos);
}

// Every file of a run folder: complete lines only (a step-over file may be
// empty), and at least `minRows` Stat rows in each Stat file.
void ExpectWholeFiles(const std::string& runDir, size_t minRows) {
  for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = ReadFile(entry.path().string());
    if (text.empty() && name.rfind("Time", 0) == 0) continue;
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    if (name.rfind("Stat_", 0) == 0) {
      EXPECT_GE(StatRows(text).size(), minRows);
    }
  }
}

// The run's journal, every line of which must be JSON: its events in order.
std::vector<nlohmann::json> Journal(const std::string& runDir) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(ReadFile(runDir + "/events.jsonl"))) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << line;
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

// The journal begins with the run's start and ends with its stop, which
// says why (and, for a signal, which) with the exit status.
void ExpectStop(const std::string& runDir, const std::string& reason, int exitStatus,
                const std::string& signal = "") {
  const std::vector<nlohmann::json> events = Journal(runDir);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["program"], "tiklo-cli");
  const nlohmann::json& stop = events.back();
  EXPECT_EQ(stop["event"], "stop");
  EXPECT_EQ(stop["reason"], reason);
  EXPECT_EQ(stop["exit_status"], exitStatus);
  if (!signal.empty()) {
    EXPECT_EQ(stop["signal"], signal);
  }
}

TEST_F(TikloCliTest, EverySignalThatEndsARunClosesTheFiles) {
  Register();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir));
    // Three rows shown, the first at set-up: two Stat rows have been written.
    ASSERT_TRUE(LinesCame(child, 3, "System Time")) << child.Out();
    child.Signal(signal);
    const int status = Ended(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectWholeFiles(runDir, 2);
    ExpectStop(runDir, "signal", 0, std::string("SIG") + sigabbrev_np(signal));
    for (const char* name : {"times.csv", "Stat_Cam_A.csv"}) {
      OutputFile file;
      EXPECT_EQ(file.Open((runDir + "/" + name).c_str()), 0) << name;
    }
  }
}

// A crash loses at most the row being written: Stat rows are flushed as they
// are written, and no file ends in part of a line.
TEST_F(TikloCliTest, AKilledRunKeepsEveryRowItShowed) {
  Register();
  constexpr size_t kRows = 3;
  ChildProcess child(CliArgs({"--period", "1", "--check-step", "--step-ms", "1"}), CliOptions(runDir));
  ASSERT_TRUE(LinesCame(child, kRows, "System Time")) << child.Out();
  child.Signal(SIGKILL);
  const int status = Ended(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Lines(RunFile("times.csv")).size(), kRows + 1);
  ExpectWholeFiles(runDir, kRows - 1);
}

// `tiklo-cli | head`: once the reader has gone, the next row ends the run as
// a signal would, instead of SIGPIPE killing it with its rows unwritten.
TEST_F(TikloCliTest, AClosedStandardOutputEndsTheRunCleanly) {
  Register();
  ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir));
  ASSERT_TRUE(LinesCame(child, 1, "System Time")) << child.Out();
  child.CloseOutput();
  const int status = Ended(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectWholeFiles(runDir, 1);
  ExpectStop(runDir, "stdout_closed", 0);
}

// Every file of a run folder holds whole lines only: empty, or ending in
// CR LF with no other line break inside a line.
void ExpectWholeLines(const std::string& runDir) {
  for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = ReadFile(entry.path().string());
    if (text.empty()) continue;
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::count(text.begin(), text.end(), '\r'));
  }
}

// A file that cannot be written in full is cut back to its last whole line
// and named once with the reason; the run goes on with the other files and
// ends with its own exit status. The earlier runs' rows fill the first page
// to 6 bytes short of its end, so the first line of this run is cut. A size
// limit holds for every file the process writes, so the messages go through
// a pipe.
TEST_F(TikloCliTest, AFailedWriteCutsTheFileBackToItsLastWholeLine) {
  Register();
  const std::string seed = [] {
    std::string rows;
    for (int i = 0; i < 409; ++i) rows += "old;rows\r\n";
    return rows;
  }();
  const struct {
    const char* label;
    bool fullDisk;  // else a file size limit of 4 KiB
    const char* reason;
  } cases[] = {
      {"full disk", true, "No space left on device"},
      {"file size limit", false, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    SmallDisk disk(runDir);
    if (c.fullDisk && !disk.Mounted()) {
      std::printf("no tmpfs may be mounted here: the full disk is left out\n");
      continue;
    }
    for (const char* name : {"times.csv", "Stat_Cam_A.csv"}) {
      std::ofstream(runDir + "/" + name, std::ios::binary) << seed;
    }
    if (c.fullDisk) disk.Fill("filler");
    const std::string command = "cd '" + runDir + "' && { " + (c.fullDisk ? "" : "ulimit -f 4; ") +
                                "'" + TIKLO_CLI_PATH +
                                "' --period 1 --duration 1 2>&1 >/dev/null; echo \"exit $?\"; } "
                                "| cat >'" +
                                dir.path() + "/err.txt'";
    ASSERT_EQ(RunShell(command), 0);
    const std::vector<std::string> err = Lines(ReadFile(dir.path() + "/err.txt"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "exit 3");
    for (const char* name : {"times.csv", "Stat_Cam_A.csv"}) {
      const std::string line = std::string("Can't write file '") + name + "': " + c.reason;
      EXPECT_EQ(std::count(err.begin(), err.end(), line), 1) << line;
      EXPECT_EQ(RunFile(name), seed) << name;
    }
    const auto reports = std::count_if(err.begin(), err.end(), [](const std::string& line) {
      return line.rfind("Can't write file '", 0) == 0;
    });
    const std::string summary =
        "tiklo-cli: " + std::to_string(reports) + " output files could not be written in full";
    EXPECT_NE(std::find(err.begin(), err.end(), summary), err.end()) << summary;
    std::filesystem::remove(runDir + "/filler");
    for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
      const std::string name = entry.path().filename().string();
      // On the full disk no other file got its first page.
      if (c.fullDisk && name != "times.csv" && name != "Stat_Cam_A.csv") {
        EXPECT_EQ(RunFile(name), "") << name;
      }
    }
    ExpectWholeLines(runDir);
  }
}

// Milliseconds of the day of a time text "HH:MM:SS.mmm".
int64_t DayMs(const std::string& text) {
  return ((std::stoll(text.substr(0, 2)) * 60 + std::stoll(text.substr(3, 2))) * 60 +
          std::stoll(text.substr(6, 2))) *
             1000 +
         std::stoll(text.substr(9, 3));
}

// Daylight saving begins 3 s into the run (a POSIX TZ rule): every row shows
// all its values in one zone, also the time source's time, 2.5 s behind,
// which falls before the change in the first rows after it.
TEST_F(TikloCliTest, NoRowMixesZonesAcrossAZoneChange) {
  WriteSimConfig(
      "time  \"Clock\" offset_ms=-2500\n"
      "frame \"Cam\" rate=25\n");
  Register();
  // The change, in the rule's standard time (UTC+1), and its zero-based day.
  const time_t change = time(nullptr) + 3 + 3600;
  tm at{};
  gmtime_r(&change, &at);
  char rule[128];
  std::snprintf(rule, sizeof rule, "XST-1XDT,%d/%02d:%02d:%02d,%d/00:00:00", at.tm_yday, at.tm_hour,
                at.tm_min, at.tm_sec, (at.tm_yday + 180) % 365);
  const RunResult run = Cli("--period 1 --duration 6", std::string("TZ='") + rule + "' ");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> times = Lines(RunFile("times.csv"));
  ASSERT_GE(times.size(), 6u);
  constexpr int64_t kDayMs = 86400000;
  int64_t firstWallMs = -1;
  int64_t lastWallMs = -1;
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    const std::vector<std::string> f = Split(times[i], ';');
    ASSERT_GE(f.size(), 6u);
    const int64_t wall = DayMs(f[2]);
    if (firstWallMs < 0) firstWallMs = wall;
    lastWallMs = wall;
    const int64_t behind = ((wall - DayMs(f[3].substr(1))) % kDayMs + kDayMs) % kDayMs;
    EXPECT_NEAR(behind, 2500, 1000);  // an hour if the zones mixed
    const int64_t frameAge = ((wall - DayMs(f[4].substr(1))) % kDayMs + kDayMs) % kDayMs;
    EXPECT_LT(frameAge, 5000);
  }
  // The run did cross the change: an hour on, besides the run's seconds.
  const int64_t spanMs = ((lastWallMs - firstWallMs) % kDayMs + kDayMs) % kDayMs;
  EXPECT_GT(spanMs, 3600000);
  EXPECT_LT(spanMs, 3600000 + 30000);
}

// Its folder or a file of it deleted while the run goes on: every later row
// would be lost unseen. Each file gone is said once as a failed write, and
// the run ends with the exit status of one.
TEST_F(TikloCliTest, FilesDeletedMidRunAreFailedWritesSaidOnce) {
  Register();
  const struct {
    const char* label;
    void (*remove)(const std::string& runDir);
    std::vector<std::string> gone;  // the files said, at least
  } cases[] = {
      {"the folder removed",
       [](const std::string& runDir) { std::filesystem::remove_all(runDir); },
       {"times.csv", "Stat_Cam_A.csv"}},
      {"times.csv unlinked",
       [](const std::string& runDir) { ASSERT_EQ(unlink((runDir + "/times.csv").c_str()), 0); },
       {"times.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    const std::string errPath = dir.path() + "/err.txt";
    ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir, errPath));
    ASSERT_TRUE(LinesCame(child, 1, "System Time")) << child.Out();
    c.remove(runDir);
    // Two rows written after the removal.
    ASSERT_TRUE(LinesCame(child, 3, "System Time")) << child.Out();
    child.Signal(SIGTERM);
    const int status = Ended(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::vector<std::string> err = Lines(ReadFile(errPath));
    for (const std::string& name : c.gone) {
      const std::string line = "Can't write file '" + name + "': file deleted";
      EXPECT_EQ(std::count(err.begin(), err.end(), line), 1) << line;
    }
    std::vector<std::string> said;
    for (const std::string& line : err) {
      if (line.rfind("Can't write file '", 0) == 0) said.push_back(line);
    }
    std::sort(said.begin(), said.end());
    EXPECT_EQ(std::adjacent_find(said.begin(), said.end()), said.end()) << "said twice";
    EXPECT_NE(std::find(err.begin(), err.end(),
                        "tiklo-cli: " + std::to_string(said.size()) +
                            " output files could not be written in full"),
              err.end());
    // Nothing was made again in its place.
    EXPECT_FALSE(FileExists(runDir + "/times.csv"));
  }
}

// A device whose file cannot be opened is said once with the reason in
// words; the run goes on and ends with its own exit status.
TEST_F(TikloCliTest, DeviceFilesThatCannotBeOpenedAreSaidOnceAndGiveExitStatus5) {
  // As root a file's mode does not stop writing: a read-only mount does.
  const bool root = geteuid() == 0;
  const int readOnlyErr = root ? EROFS : EACCES;
  const struct {
    const char* label;
    std::string config;  // of the simulator; "" for its default devices
    void (*prepare)(const std::string& runDir);
    std::string line;  // on standard error, once
    int failedFiles;
  } cases[] = {
      {"symbolic link", "",
       [](const std::string& runDir) {
         ASSERT_EQ(symlink("elsewhere.csv", (runDir + "/Stat_Cam_A.csv").c_str()), 0);
       },
       "Can't open file 'Stat_Cam_A.csv' with err=" + std::to_string(ELOOP) + " !!! (" +
           strerror(ELOOP) + ")",
       1},
      {"read-only", "",
       [](const std::string& runDir) {
         const std::string file = runDir + "/Stat_Cam_A.csv";
         std::ofstream(file) << "";
         ASSERT_EQ(chmod(file.c_str(), 0444), 0);
         if (geteuid() == 0) {
           ASSERT_EQ(mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);
           ASSERT_EQ(
               mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
         }
       },
       "Can't open file 'Stat_Cam_A.csv' with err=" + std::to_string(readOnlyErr) + " !!! (" +
           strerror(readOnlyErr) + ")",
       1},
      {"32 devices of one name, Stat and step-over files",
       [] {
         std::string config;
         for (int i = 0; i < 32; ++i) config += "frame \"Cam\" rate=25\n";
         return config;
       }(),
       [](const std::string&) {},
       "Devices share the name 'Cam' in file names: only the first one's files are written", 62},
  };
  const std::string configFile = std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/simserver.conf";
  Register();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    std::filesystem::remove(configFile);
    if (!c.config.empty()) WriteSimConfig(c.config);
    c.prepare(runDir);
    const RunResult run = Cli("--period 1 --duration 0 --check-step");
    if (std::string(c.label) == "read-only" && root) {
      umount2((runDir + "/Stat_Cam_A.csv").c_str(), MNT_DETACH);
    }
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(run.err, c.line + "\ntiklo-cli: " + std::to_string(c.failedFiles) +
                           " device files could not be opened\n");
    EXPECT_NE(RunFile("times.csv"), "");
    ExpectStop(runDir, "duration", 5);
    // The journal names the file refused, with the errno its line gives.
    if (c.line.rfind("Can't open file '", 0) == 0) {
      std::vector<nlohmann::json> refused;
      for (const nlohmann::json& event : Journal(runDir)) {
        if (event["event"] == "open_failed") refused.push_back(event);
      }
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0]["file"], "Stat_Cam_A.csv");
      EXPECT_EQ(refused[0]["text"], c.line);
      ASSERT_TRUE(refused[0]["errno"].is_number_integer());
      EXPECT_NE(c.line.find(" with err=" + std::to_string(refused[0]["errno"].get<int>()) + " "),
                std::string::npos);
    }
  }
}

// Device names keep every character, whole, in file names and texts.
TEST_F(TikloCliTest, NamesBeyondLatin1AreKeptWhole) {
  WriteSimConfig(
      "frame \"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\" rate=25\n"
      "frame \"\xf0\x9f\x8e\xa5 Studio\" rate=25\n");
  Register();
  const RunResult run = Cli("--period 1 --duration 0 --check-step");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> names = RunDirEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Stat_caf\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac.csv",
                       "Stat_\xf0\x9f\x8e\xa5_Studio.csv",
                       "Time10ms_caf\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac.csv",
                       "Time10ms_\xf0\x9f\x8e\xa5_Studio.csv",
                       "events.jsonl",
                       "times.csv",
                   }));
  EXPECT_EQ(Lines(RunFile("times.csv")).at(0),
            "GetTickCount;steady;sys_time;  caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac;#; "
            "\xf0\x9f\x8e\xa5 Studio;#;");
}

TEST_F(TikloCliTest, RunningWithoutAServerSaysWhyInOneLine) {
  struct NoServerCase {
    const char* what;
    std::string registered;  // the registry entry's line; "" for none
    std::string config;      // the simulator's configuration; "" for none
    std::string line;
  };
  const std::string prefix = "tiklo-cli: running without a device server: ";
  const std::string clsid = "{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}";
  const NoServerCase cases[] = {
      {"nothing registered", "", "", prefix + "no server is registered for the class " + clsid},
      {"library missing", dir.path() + "/gone.so", "",
       prefix + "the library registered for the class " + clsid + " cannot be loaded"},
      {"no DllGetClassObject", NO_EXPORT_PATH, "",
       prefix + "the library registered for the class " + clsid + " exports no DllGetClassObject"},
      {"another class's server", OTHER_SERVER_PATH, "",
       prefix + "the registered library does not serve the class " + clsid},
      {"configuration refused", SIMSERVER_PATH, "frame \"Cam\" rate=fast\n",
       prefix + "the server did not start (result 0x80004005); see its messages above"},
  };
  const std::string classFile = std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/classes/" + clsid;
  for (const NoServerCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    std::filesystem::remove(classFile);
    if (!c.registered.empty()) {
      std::filesystem::create_directories(std::filesystem::path(classFile).parent_path());
      std::ofstream(classFile) << c.registered << "\n";
    }
    const std::string config = std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/simserver.conf";
    std::filesystem::remove(config);
    if (!c.config.empty()) WriteSimConfig(c.config);
    const RunResult run = Cli("--duration 0");
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.line) << run.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), c.line), 1);
  }
}

// A second tiklo-cli in the folder of a running one is refused, and told who
// holds the folder's times.csv.
TEST_F(TikloCliTest, ATimesFileHeldByAnotherTikloIsASetUpErrorNamingIt) {
  ChildProcess first(CliArgs({"--period", "1"}), CliOptions(runDir));
  ASSERT_TRUE(LinesCame(first, 1, "System Time"));
  const RunResult run = Cli("--duration 5");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Can't open output CSV-file : in use by another Tiklo (tiklo-cli, process " +
                         std::to_string(first.Pid()) + ")\ntiklo-cli: log folder: " +
                         std::filesystem::canonical(runDir).string() + "\n");
  EXPECT_EQ(run.out, "");
}

struct UsageCase {
  const char* args;
  const char* firstLine;
};

TEST_F(TikloCliTest, BadOptionsAreRefusedBeforeAnyFileIsTouched) {
  const UsageCase cases[] = {
      {"--bogus", "tiklo-cli: unknown option '--bogus'"},
      {"--period", "tiklo-cli: missing value for --period"},
      {"--period 1x", "tiklo-cli: bad value '1x' for --period"},
      {"--step-ms ''", "tiklo-cli: bad value '' for --step-ms"},
      // No entry lies at or below these.
      {"--period 0", "tiklo-cli: bad value '0' for --period (1, 3, 5, 10, 30 or 60)"},
      {"--period -1", "tiklo-cli: bad value '-1' for --period (1, 3, 5, 10, 30 or 60)"},
      {"--step-ms 0", "tiklo-cli: bad value '0' for --step-ms (1, 2, 3, 5, 10, 20 or 40)"},
      {"--step-ms -1", "tiklo-cli: bad value '-1' for --step-ms (1, 2, 3, 5, 10, 20 or 40)"},
      {"--duration -1", "tiklo-cli: bad value '-1' for --duration"},
      {"--duration 99999999999", "tiklo-cli: bad value '99999999999' for --duration"},
      {"--check-step 5", "tiklo-cli: unknown option '5'"},
      {"--metrics", "tiklo-cli: missing value for --metrics"},
      {"--metrics 9464", "tiklo-cli: bad value '9464' for --metrics (ADDRESS:PORT)"},
      {"--metrics 127.0.0.1:70000",
       "tiklo-cli: bad value '127.0.0.1:70000' for --metrics (ADDRESS:PORT)"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 2);
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], c.firstLine);
    EXPECT_EQ(err[1].substr(0, 7), "Usage: ");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(RunDirEntries().empty());
  }
}

// A value between or above the entries takes the largest not above it, and
// says so; a listed one is taken as it is, unsaid.
TEST_F(TikloCliTest, UnlistedPeriodsAndThresholdsAreSaidWithTheEntryUsed) {
  const struct {
    const char* args;
    std::string said;
    int64_t periodMs;
    int64_t thresholdMs;
  } cases[] = {
      {"--period 3 --step-ms 20", "", 3000, 20},
      {"--period 7 --step-ms 15",
       "tiklo-cli: --period 7 is not 1, 3, 5, 10, 30 or 60; 5 is used\n"
       "tiklo-cli: --step-ms 15 is not 1, 2, 3, 5, 10, 20 or 40; 10 is used\n",
       5000, 10},
      {"--period 600 --step-ms 41",
       "tiklo-cli: --period 600 is not 1, 3, 5, 10, 30 or 60; 60 is used\n"
       "tiklo-cli: --step-ms 41 is not 1, 2, 3, 5, 10, 20 or 40; 40 is used\n",
       60000, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove_all(runDir);
    std::filesystem::create_directories(runDir);
    const RunResult run = Cli(std::string(c.args) + " --duration 0");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The run has no server here: that is said after the settings.
    EXPECT_EQ(run.err.substr(0, c.said.size()), c.said);
    const std::vector<nlohmann::json> events = Journal(runDir);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["settings"]["period_ms"], c.periodMs);
    EXPECT_EQ(events[0]["settings"]["threshold_ms"], c.thresholdMs);
  }
}

TEST_F(TikloCliTest, MetricsOnAnAddressInUseEndTheRunBeforeAnyFileIsTouched) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const RunResult run = Cli("--metrics " + taken + " --duration 5");
  close(fd);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "tiklo-cli: no metrics: cannot listen on " + taken + ": the port is in use\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(RunDirEntries().empty());
}

// Port 0 leaves the port to the system: the one taken is said on standard
// error and in the journal's start, and served there.
TEST_F(TikloCliTest, MetricsOnPortZeroSayWhereTheyAreServed) {
  Register();
  const std::string errPath = dir.path() + "/err.txt";
  ChildProcess child(CliArgs({"--period", "1", "--metrics", "127.0.0.1:0"}),
                     CliOptions(runDir, errPath));
  ASSERT_TRUE(LinesCame(child, 1, "System Time")) << child.Out();
  // Said before logging starts.
  const std::string err = ReadFile(errPath);
  const std::string prefix = "tiklo-cli: metrics at http://127.0.0.1:";
  ASSERT_EQ(err.substr(0, prefix.size()), prefix) << err;
  const std::string address = "127.0.0.1:" + std::to_string(std::atoi(err.c_str() + prefix.size()));
  EXPECT_EQ(err, "tiklo-cli: metrics at http://" + address + "/metrics\n");
  std::string body;
  ASSERT_TRUE(HttpGet(address, "/metrics", 5000, &body));
  EXPECT_NE(body.find("\ntiklo_rows_total{host=\""), std::string::npos) << body;
  child.Signal(SIGTERM);
  const int status = Ended(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<nlohmann::json> events = Journal(runDir);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["metrics"],
            nlohmann::json({{"address", "127.0.0.1:0"}, {"listening", {address}}}));
}

// Within 79 columns, so that an 80-column terminal wraps no line; with
// Linux's stop requests and the metrics this build serves, and their exit status.
TEST_F(TikloCliTest, HelpFitsTheTerminalAndNamesThisBuild) {
  const RunResult run = Cli("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.substr(0, 7), "Usage: ");
  for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 79u) << line;
  for (const char* part :
       {"[--duration SECONDS] [--metrics ADDRESS:PORT]\n", "\n  --metrics ADDRESS:PORT\n",
        "run until\n                      SIGINT, SIGTERM or SIGHUP,\n",
        "\nExit status: 0 done; 1 times.csv could not be opened,\n"
        "or no metrics served on the address given; 2 bad option;\n",
        "\n3 an output file could not be written in full",
        "\n5 a device's file could not be opened"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run.out.find("Ctrl+"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(RunDirEntries().empty());
}

}  // namespace

namespace {

// Waits until the file at `path` holds `text`, for at most 20 s.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

struct HostileCase {
  const char* fault;
  const char* before;             // the message to wait for before the stop ("": rows)
  std::vector<std::string> said;  // each exactly once by the end
};
const HostileCase kHostileCases[] = {
    {"stamps-sleep-5s",
     "has not returned after",
     {"Device server: GetFrameStamps for 'Cam' has not returned after 1",
      "Time source: not read, since GetFrameStamps for 'Cam' has not returned (devices not "
      "polled: 'Cam'); rows show no time until one is\n",
      "Device server: GetFrameStamps for 'Cam' has not returned; left behind\n"}},
    {"stamps-hang",
     "has not returned after",
     {"Device server: GetFrameStamps for 'Cam' has not returned after 1",
      "Time source: not read, since GetFrameStamps for 'Cam' has not returned (devices not "
      "polled: 'Cam'); rows show no time until one is\n",
      "Device server: GetFrameStamps for 'Cam' has not returned; left behind\n"}},
    {"stamps-fail",
     "",
     {"Device 'Cam': GetFrameStamps failed: unspecified failure (0x80004005); no stamps are "
      "read\n"}},
    {"stamps-negative",
     "",
     {"Device 'Cam': GetFrameStamps gave a negative count (-1); no stamps are read\n"}},
    {"stamps-backwards", "", {"Device 'Cam': frame numbers went backwards (newest "}},
    {"create-hang",
     "",
     {"Device server: CoCreateInstance of the device server has not returned after 1",
      "Device server: set-up did not end within 5000 ms (CoCreateInstance of the device "
      "server has not returned); the server is given up\n",
      "tiklo-cli: running without a device server: the server did not answer in time\n"}},
    {"ntp-hang",
     "",
     {"Time source: no time read within 500 ms; rows show no time until one is\n",
      "Device server: GetNtpTime of 'Clock' has not returned after 1",
      "Device server: GetNtpTime of 'Clock' has not returned; left behind\n"}},
    {"release-hang",
     "",
     {"Device server: Release of IFrameHistory has not returned; left behind\n"}},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.fault; }

class HostileServerTest : public TikloCliTest,
                          public ::testing::WithParamInterface<HostileCase> {
 protected:
  ~HostileServerTest() override { unsetenv("TIKLO_HOSTILE"); }
};

}  // namespace

// A server that answers late, never, or wrongly: the run goes on writing
// rows, says what is wrong once, and a stop ends it within 2 s with every
// file whole.
TEST_P(HostileServerTest, HoldsNeitherTheRunNorItsStop) {
  const HostileCase& c = GetParam();
  const std::string classes = std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/classes";
  std::filesystem::create_directories(classes);
  std::ofstream(classes + "/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}") << HOSTILE_SERVER_PATH << "\n";
  const std::string errPath = dir.path() + "/err.txt";
  setenv("TIKLO_HOSTILE", c.fault, 1);
  ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir, errPath));
  // Rows go on while a call is under way.
  ASSERT_TRUE(LinesCame(child, 3, "System Time")) << child.Out();
  if (*c.before) {
    ASSERT_TRUE(WaitForText(errPath, c.before)) << ReadFile(errPath);
  }
  if (std::string(c.fault).rfind("stamps-", 0) == 0 && *c.before) {
    // The status gives the reason the device shows no frame.
    EXPECT_NE(child.Out().find("Cam  (no frame: GetFrameStamps for 'Cam' has not returned)"),
              std::string::npos)
        << child.Out();
  }
  child.Signal(SIGTERM);
  const auto stop = std::chrono::steady_clock::now();
  const int status = Ended(child);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectWholeFiles(runDir, 0);
  const std::string err = ReadFile(errPath);
  for (const std::string& line : c.said) EXPECT_EQ(Occurrences(err, line), 1u) << err;
  ExpectStop(runDir, "signal", 0, "SIGTERM");
  if (std::string(c.fault).rfind("stamps-", 0) == 0 &&
      std::string(c.before) == "has not returned after") {
    // The hung call is named with the device it keeps from being polled.
    size_t stuck = 0;
    for (const nlohmann::json& event : Journal(runDir)) {
      if (event["event"] != "server_call_stuck") continue;
      ++stuck;
      EXPECT_EQ(event["call"], "GetFrameStamps");
      EXPECT_EQ(event["not_polled"], nlohmann::json::parse(R"(["Cam"])"));
    }
    // Once per call; a run slowed down may see a second 5 s call.
    EXPECT_GE(stuck, 1u);
  }
  if (std::string(c.fault) == "ntp-hang") {
    // A time source that does not answer shows the text of the time 0.
    const std::vector<std::string> times = Lines(RunFile("times.csv"));
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(Split(times[2], ';').at(3), " 00:00:00.000");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileServerTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name = info.param.fault;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// --duration counts from the start of the program: a set-up that hangs
// (its own limit is 5 s) does not make the run longer.
TEST_F(TikloCliTest, TheDurationCountsFromTheStartThroughAHungSetUp) {
  const std::string classes = std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/classes";
  std::filesystem::create_directories(classes);
  std::ofstream(classes + "/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}") << HOSTILE_SERVER_PATH << "\n";
  setenv("TIKLO_HOSTILE", "create-hang", 1);
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = Cli("--period 1 --duration 3");
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("TIKLO_HOSTILE");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << run.err;
  EXPECT_NE(run.err.find("Device server: set-up did not end within "), std::string::npos)
      << run.err;
  ExpectStop(runDir, "duration", 0);
  const std::string times = RunFile("times.csv");
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times.substr(times.size() - 2), "\r\n");
}

// Half a second stopped is one stall, seen from the ticks' lateness alone;
// the watch over the ticks, stopped with them, takes no call for stuck.
TEST_F(TikloCliTest, AStallOfHalfASecondIsSeenOnce) {
  WriteSimConfig("frame \"Fast\" rate=240\n");
  Register();
  ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir));
  ASSERT_TRUE(LinesCame(child, 2, "System Time")) << child.Out();
  child.Signal(SIGSTOP);
  usleep(500000);  // the stall itself
  child.Signal(SIGCONT);
  ASSERT_TRUE(LinesCame(child, 4, "System Time")) << child.Out();
  child.Signal(SIGTERM);
  const int status = Ended(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  size_t stalls = 0;
  for (const nlohmann::json& event : Journal(runDir)) {
    EXPECT_NE(event["event"], "server_call_stuck") << event;
    if (event["event"] == "tiklo_stall" && event["seconds"].get<double>() >= 0.4) ++stalls;
  }
  EXPECT_EQ(stalls, 1u);
}

// A logger stopped for 3 s at 240 fps finds every frame it missed in the
// simulator's history: no row counts a drop.
TEST_F(TikloCliTest, AStallOfSecondsWritesNoDrop) {
  WriteSimConfig("frame \"Fast\" rate=240\n");
  Register();
  ChildProcess child(CliArgs({"--period", "1"}), CliOptions(runDir));
  ASSERT_TRUE(LinesCame(child, 2, "System Time")) << child.Out();
  child.Signal(SIGSTOP);
  sleep(3);  // the stall itself
  child.Signal(SIGCONT);
  ASSERT_TRUE(LinesCame(child, 4, "System Time")) << child.Out();
  child.Signal(SIGTERM);
  const int status = Ended(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const std::vector<StepRow> rows = StatRows(RunFile("Stat_Fast.csv"));
  ASSERT_GE(rows.size(), 2u);
  int64_t longest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].drops, 0);
    longest = std::max<int64_t>(longest, rows[i].cnt);
    if (i > 0) {
      EXPECT_EQ(rows[i].frame0, rows[i - 1].frame0 + rows[i - 1].cnt);
    }
  }
  EXPECT_GE(longest, 3 * 240);  // the row that spans the stall
  // The journal names the stall; the simulator still held every frame of it.
  std::vector<nlohmann::json> stalls;
  for (const nlohmann::json& event : Journal(runDir)) {
    EXPECT_NE(event["event"], "frames_lost");
    if (event["event"] == "tiklo_stall" && event["seconds"].get<double>() >= 2.5) {
      stalls.push_back(event);
    }
  }
  ASSERT_EQ(stalls.size(), 1u);
  const nlohmann::json& fast = stalls[0]["devices"][0];
  EXPECT_EQ(fast["device"], "Fast");
  EXPECT_GE(fast["frames_due"].get<int64_t>(), 600);
  EXPECT_GE(fast["delivered"].get<int64_t>(), fast["frames_due"].get<int64_t>() - 240);
}
