// tiklo-cli as a user runs it: against the simulated server found through
// the on-disk registry of a private XDG_CONFIG_HOME, in a fresh directory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/output_file.h"
#include "tests/test_support.h"

namespace {

// Outcome of one finished command; exitCode stays -1 unless the process ended by a normal exit.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Splits at line feeds and drops one carriage return before each, so CR LF files and plain output
// compare alike. A final line end adds no empty line, but blank lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A trailing separator adds no empty field: "a;b;" gives two fields, "a;;b" gives three.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

// One row of a Stat file, the columns that tie rows together.
struct StatRow {
  int64_t cnt;
  int64_t drops;
  int64_t frame0;
};

std::vector<StatRow> StatRows(const std::string& text) {
  std::vector<StatRow> rows;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Split(line, ';');
    // The numbers follow a blank in the file, which stoll skips. A row with too few columns makes
    // at() throw, which fails the test.
    rows.push_back({std::stoll(f.at(4)), std::stoll(f.at(5)), std::stoll(f.at(6))});
  }
  return rows;
}

// Frames missing in the stamps of a step-over file, keyed by the frame that
// follows each gap; windows may list a stamp more than once.
std::map<int64_t, int64_t> CapturedGaps(const std::string& text) {
  std::map<int64_t, int64_t> gaps;
  int64_t previous = -1;
  for (const std::string& line : Lines(text)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      // A comment line breaks the sequence, so the distance between the frames on either side of
      // it is not taken for a gap.
      previous = -1;
      continue;
    }
    const int64_t frame = std::stoll(Split(line, ';').at(1));
    // Assigned rather than added, so a gap listed in two overlapping windows counts once. Frames
    // 10 and then 13 give gaps[13] = 2.
    if (previous >= 0 && frame > previous + 1) gaps[frame] = frame - previous - 1;
    previous = frame;
  }
  return gaps;
}

// Gives each test a private configuration and an empty run directory. The environment variables
// are set in this process and inherited by the commands it starts, so the registry written by
// Register is the one tiklo-cli reads.
class TikloCliTest : public ::testing::Test {
 protected:
  TikloCliTest() {
    const std::string config = dir.path() + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/no-config").c_str(), 1);
    std::filesystem::create_directories(config + "/tiklo");
    std::filesystem::create_directories(runDir);
  }

  // Sets up the sources the simulated server offers; call it before the server is started.
  static void WriteSimConfig(const std::string& text) {
    std::ofstream(std::string(getenv("XDG_CONFIG_HOME")) + "/tiklo/simserver.conf") << text;
  }

  static void Register() {
    const std::string command =
        std::string("'") + REGSVR_PATH + "' '" + SIMSERVER_PATH + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Runs tiklo-cli with `args` in runDir.
  RunResult Cli(const std::string& args) {
    // The shell splits args, so quoting works inside them: '' passes an empty value. The output
    // files lie outside runDir, which keeps RunDirEntries to what tiklo-cli itself created.
    const std::string command = "cd '" + runDir + "' && '" + TIKLO_CLI_PATH + "' " + args +
                                " >'" + dir.path() + "/out.txt' 2>'" + dir.path() + "/err.txt'";
    const int status = std::system(command.c_str());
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
  // Has to be declared after dir, because members are initialised in declaration order and this
  // one uses dir.path().
  const std::string runDir = dir.path() + "/run";
};

// Four sources are configured, but the one with type=QVNETKEY gets neither a column nor a Stat
// file. Steady loses nothing and Lossy drops frames, so the drop counts can be checked against
// zero and against an independent record of the same run.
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
  // Three clock columns, one for NTP and two for each of the two frame sources make 8; the
  // trailing separator adds none.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(Split(times[i], ';').size(), 8u) << times[i];

  // Standard output: the status text of every row, a blank line between.
  const std::vector<std::string> out = Lines(run.out);
  // Each row prints four lines, and a blank one separates it from the next: 4 rows give 4 * 5 - 1
  // = 19 lines.
  ASSERT_EQ(out.size(), (times.size() - 1) * 5 - 1) << run.out;
  for (size_t row = 0; row + 1 < times.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_NE(out[row * 5].find("  System Time"), std::string::npos);
    EXPECT_NE(out[row * 5 + 1].find("  NTP"), std::string::npos);
    EXPECT_EQ(out[row * 5 + 2].substr(0, 3), "1: ");
    EXPECT_EQ(out[row * 5 + 2].substr(out[row * 5 + 2].size() - 8), "  Steady");
    EXPECT_EQ(out[row * 5 + 3].substr(out[row * 5 + 3].size() - 7), "  Lossy");
    // The last row has no blank line after it, so index row * 5 + 4 would lie past the end.
    if (row * 5 + 4 < out.size()) {
      EXPECT_EQ(out[row * 5 + 4], "");
    }
  }

  // Every file closed: a new open gets the lock.
  for (const char* name : {"times.csv", "Stat_Steady.csv", "Stat_Lossy.csv",
                           "Time10ms_Steady.csv", "Time10ms_Lossy.csv"}) {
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
    const std::vector<StatRow> rows = StatRows(RunFile(name));
    // With fewer than two rows the chain check below would compare nothing and pass.
    ASSERT_GE(rows.size(), 2u);
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].frame0, rows[i - 1].frame0 + rows[i - 1].cnt + rows[i - 1].drops);
    }
  }
  for (const StatRow& row : StatRows(RunFile("Stat_Steady.csv"))) EXPECT_EQ(row.drops, 0);

  const std::vector<StatRow> lossy = StatRows(RunFile("Stat_Lossy.csv"));
  int64_t statDrops = 0;
  for (const StatRow& row : lossy) statDrops += row.drops;
  const int64_t first = lossy.front().frame0;
  const int64_t last = lossy.back().frame0 + lossy.back().cnt + lossy.back().drops;
  int64_t capturedDrops = 0;
  for (const auto& [frame, missing] : CapturedGaps(RunFile("Time10ms_Lossy.csv"))) {
    // The step-over file can hold stamps outside the span of the Stat rows, so only gaps inside it
    // are counted. Gaps are keyed by the frame after them: one ending at first came before the
    // first row, one ending at last belongs to the last row.
    if (frame > first && frame <= last) capturedDrops += missing;
  }
  // Guards against a run without drops, where the comparison of 0 with 0 would prove nothing.
  EXPECT_GT(statDrops, 0);
  EXPECT_EQ(statDrops, capturedDrops);
}

// Register is not called, so the private registry holds no server. A duration of 0 still writes
// the header and one row, and prints a single line of status text.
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

// Starts tiklo-cli directly instead of through Cli, because the test needs its process id for the
// signal and a pipe to learn when it is running.
TEST_F(TikloCliTest, ASignalEndsTheRunCleanly) {
  Register();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // The child leaves with _exit so that it doesn't run the test program's exit handlers or flush
    // its copied buffers. Code 127 marks a failed chdir or exec and fails the exit check below.
    if (chdir(runDir.c_str()) != 0) _exit(127);
    // With a period of 60 s no second row falls due before the signal, which is why times.csv must
    // hold exactly the header and one row.
    execl(TIKLO_CLI_PATH, TIKLO_CLI_PATH, "--period", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent has to close its own write end, or the read loop below would never see the end of
  // the pipe.
  close(pipeFds[1]);
  // The first status text comes with the first row, at the end of set-up.
  char first = 0;
  ASSERT_EQ(read(pipeFds[0], &first, 1), 1);
  kill(pid, SIGTERM);
  std::string rest;
  char buffer[256];
  // Reads until the child has closed its output, so it can't block on a full pipe while it is
  // being waited for.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process killed by SIGTERM itself would not count as exited, so this shows that the signal
  // was handled.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Set-up's row, and the files were closed: a new open gets the lock.
  EXPECT_EQ(Lines(RunFile("times.csv")).size(), 2u);
  for (const char* name : {"times.csv", "Stat_Cam_A.csv"}) {
    SCOPED_TRACE(name);
    OutputFile file;
    EXPECT_EQ(file.Open((runDir + "/" + name).c_str()), 0);
  }
}

TEST_F(TikloCliTest, ATimesFileHeldElsewhereIsASetUpError) {
  // Stays open until the test ends, so the lock is held for the whole run of the command.
  OutputFile held;
  ASSERT_EQ(held.Open((runDir + "/times.csv").c_str()), 0);
  const RunResult run = Cli("--duration 5");
  // A set-up error exits with 1, bad options with 2.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Can't open output CSV-file : Permission denied\n");
  EXPECT_EQ(run.out, "");
}

struct UsageCase {
  const char* args;
  const char* firstLine;
};

// The cases share one run directory, and each must leave it empty, so a file created by one of
// them fails the test at once. --check-step takes no value, hence the 5 after it is read as an
// option of its own.
TEST_F(TikloCliTest, BadOptionsAreRefusedBeforeAnyFileIsTouched) {
  const UsageCase cases[] = {
      {"--bogus", "tiklo-cli: unknown option '--bogus'"},
      {"--period", "tiklo-cli: missing value for --period"},
      {"--period 1x", "tiklo-cli: bad value '1x' for --period"},
      {"--step-ms ''", "tiklo-cli: bad value '' for --step-ms"},
      {"--duration -1", "tiklo-cli: bad value '-1' for --duration"},
      {"--duration 99999999999", "tiklo-cli: bad value '99999999999' for --duration"},
      {"--check-step 5", "tiklo-cli: unknown option '5'"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 2);
    const std::vector<std::string> err = Lines(run.err);
    // Stops before err[1] is read if the usage line is absent.
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], c.firstLine);
    EXPECT_EQ(err[1].substr(0, 7), "Usage: ");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(RunDirEntries().empty());
  }
}

// Requested help goes to standard output with exit code 0, whereas after a bad option the usage
// goes to standard error.
TEST_F(TikloCliTest, HelpShowsTheUsage) {
  const RunResult run = Cli("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.substr(0, 7), "Usage: ");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(RunDirEntries().empty());
}

}  // namespace
