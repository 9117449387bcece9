// The run report: the gold run folder (tests/support/make_gold_run.cpp, known
// clocks, drops and a jump) gives the figures it was made with; bad files
// are named with their lines and the rest is reported all the same.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/local_time.h"
#include "report/report_page.h"
#include "report/run_folder.h"
#include "report/run_summary.h"
#include "report/summary_json.h"
#include "report/summary_text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#include "analysis/step_stats.h"

namespace {

// Linear search that gives the first device with this label, or null when there is none. The
// pointer goes into `summary.devices`, so it holds only while that summary lives and its list is
// left alone; pass a named summary, not a temporary.
const DeviceSummary* Find(const RunSummary& summary, const std::string& label) {
  for (const DeviceSummary& d : summary.devices) {
    if (d.label == label) return &d;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder. Run
// files, copied gold folders and the command's captured output all go into it.
class ReportTest : public testing::Test {
 protected:
  // Pinning the zone before each test keeps the expected times the same on any machine. It also
  // undoes the zones that the time source gap test pins in its loop.
  void SetUp() override { PinTimeZone("UTC0"); }

  // Writes `files` (name, content) into the test's folder.
  void Write(const std::map<std::string, std::string>& files) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a test reads it. A name that is there already is overwritten; files under other names
    // stay.
    for (const auto& [name, text] : files) std::ofstream(dir.path() + "/" + name) << text;
  }

  ScopedTempDir dir;
};

// Clock figures are checked within bands, since they are estimated from 600 rows about a second
// apart. Row counts and the nominal rates, which are counted or picked, are compared exactly.
TEST_F(ReportTest, GoldRunGivesTheFiguresItWasMadeWith) {
  const RunReport report = ReadRun(GOLD_RUN_DIR);
  EXPECT_TRUE(report.folder.problems.empty());
  const RunSummary& summary = report.summary;

  // ASSERT rather than EXPECT wherever an index or a dereference follows: with a wrong size the
  // test has to stop here instead of reading past the end.
  ASSERT_EQ(summary.clocks.size(), 1u);
  const ClockSummary& c = summary.clocks[0];
  EXPECT_EQ(c.rows, 600u);
  EXPECT_NEAR(c.seconds, 600, 1);
  EXPECT_EQ(TimeOfDayText(c.firstSystemMs), "23:55:00.000");  // the run crosses midnight
  EXPECT_NEAR(c.systemPpm->value, 50, 0.5);
  EXPECT_NEAR(c.tickPpm->value, -30, 0.5);
  EXPECT_NEAR(c.timeSourcePpm->value, 70, 0.5);  // its own 20 ppm on top of the system time's 50
  // 25 ms ahead, gaining 20 ppm of 600 s (12 ms), 500 ms back after 300 s.
  EXPECT_NEAR(c.offsetMs->max, 25 + 6, 1);
  // Both extremes lie at the jump, not at the ends of the run: the offset climbs from 25 to 31 ms
  // in 300 s, falls to 31 - 500 = -469 ms, and has gained only another 6 ms by the end.
  EXPECT_NEAR(c.offsetMs->min, 25 + 6 - 500, 1.5);
  ASSERT_EQ(c.jumps.size(), 1u);
  EXPECT_EQ(c.jumps[0].clock, "time source");
  EXPECT_NEAR(c.jumps[0].sizeMs, -500, 2);
  // A jump can only be seen at a row, and rows are about a second apart, so its place is known to
  // about a second. The run starts at 23:55:00, which puts 300 s at midnight.
  EXPECT_NEAR(c.jumps[0].atSeconds, 300, 1.1);
  EXPECT_EQ(TimeOfDayText(c.jumps[0].systemMs), "00:00:00.215");
  // A drift is a measurement: the truth lies within its uncertainty.
  EXPECT_NEAR(c.systemPpm->value, 50, c.systemPpm->uncertainty);
  // Without this bound the check before it would say little: a large enough uncertainty makes any
  // drift pass. The device clocks below get the same pair of checks, with a wider bound of 20 ppm.
  EXPECT_LT(c.systemPpm->uncertainty, 0.5);
  ASSERT_EQ(c.devices.size(), 3u);
  for (const DeviceClock& d : c.devices) {
    SCOPED_TRACE(d.label);
    // Frames are stamped by the system time; a last frame lags its row by
    // up to a frame, which ten minutes do not quite average out.
    ASSERT_TRUE(d.frameClockPpm);
    EXPECT_NEAR(d.frameClockPpm->value, 50, d.frameClockPpm->uncertainty);
    EXPECT_LT(d.frameClockPpm->uncertainty, 20);
    EXPECT_TRUE(d.silences.empty());
    // The age is in seconds, so a tenth of a second is about two and a half frames at 25 fps: each
    // device was still delivering when the run ended.
    EXPECT_LT(*d.lastFrameAge, 0.1);
  }

  // The bounds are one-sided because drops and windows are only known roughly. A `dropRate` of 0
  // has a second meaning: it demands that there are no drops at all.
  struct Expected {
    const char* label;
    double rate;
    double dropRate;  // at most
    size_t windows;   // at least
  };
  // The rates are written as the fractions themselves (30000/1001 is 29.97..., 60000/1001 is
  // 59.94...), because they are compared below without a tolerance.
  for (const Expected& e :
       {Expected{"Cam A", 25, 0, 0}, Expected{"Cam B", 30000.0 / 1001, 0.004, 20},
        Expected{"Input 2", 60000.0 / 1001, 0.008, 20}}) {
    SCOPED_TRACE(e.label);
    const DeviceSummary* d = Find(summary, e.label);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rows, 600u);
    EXPECT_NEAR(d->seconds, 600, 1);
    // A lost frame was still due, so frames and drops together give the run's length times the
    // rate, however many were lost. Cam A: 600 * 25 = 15000, give or take 26, which is one second
    // of frames and one more.
    EXPECT_NEAR(static_cast<double>(d->frames + d->drops), 600 * e.rate, e.rate + 1);
    EXPECT_LE(static_cast<double>(d->drops), e.dropRate * static_cast<double>(d->frames));
    // Ties the two columns together: a device with a drop allowance must have dropped something,
    // and one without must not. Otherwise a reader that ignored drops would pass the upper bound
    // above.
    EXPECT_EQ(d->drops > 0, e.dropRate > 0);
    // Exact, because this is the common rate that was recognised, not the measured one; measured,
    // 25 fps would come out as about 24.9988. The mean step below is in 100 ns units: 400000 at 25
    // fps, 400020 with the 50 ppm added.
    EXPECT_EQ(d->nominalRate, e.rate);
    // Frames are stamped by the system time, which runs 50 ppm fast.
    EXPECT_NEAR(d->meanStep, 1e7 / e.rate * (1 + 50e-6), 2);
    // Cam A has an entry here as well, although it has no windows: an entry stands for a file that
    // was read, not for something found in it.
    ASSERT_EQ(d->stepOver.size(), 1u);
    EXPECT_EQ(d->stepOver[0].thresholdMs, 10);
    EXPECT_GE(d->stepOver[0].windows, e.windows);
  }
  // `Find` can be dereferenced unchecked here, since the loop above has already stopped the test
  // if Cam A is missing.
  EXPECT_EQ(Find(summary, "Cam A")->drops, 0);
  EXPECT_EQ(Find(summary, "Cam A")->stepOver[0].windows, 0u);
}

TEST_F(ReportTest, GoldRunSummaryText) {
  RunReport report = ReadRun(GOLD_RUN_DIR);
  // The text begins with the folder's name, and the real path differs from machine to machine.
  // Setting a fixed name before the text is made keeps the gold file comparable byte for byte.
  report.folder.dir = "gold";
  EXPECT_EQ(SummaryText(report.folder, report.summary), ReadFile(GOLD_SUMMARY));
}

TEST_F(ReportTest, RunsAppendedToOneFileAreToldApartByTheirHeaders) {
  for (const char* name : {"times.csv", "Stat_Cam_A.csv", "Time10ms_Cam_B.csv"}) {
    const std::string text = ReadFile(std::string(GOLD_RUN_DIR) + "/" + name);
    // Header and rows twice over, as if a second run had been appended to the same file. Its times
    // start again from the beginning, so only the repeated header tells the reader that this is
    // not a jump backwards.
    Write({{name, text + text}});
  }
  const RunReport report = ReadRun(dir.path());
  // Both headers in times.csv name these devices, yet each missing file is listed once, with the
  // line of the first header. Cam B is listed although its Time10ms file is there, and no missing
  // Time file is reported for Input 2.
  EXPECT_EQ(report.folder.problems,
            (std::vector<std::string>{
                "Stat_Cam_B.csv: missing (device \"Cam B\" in times.csv line 1)",
                "Stat_Input_2.csv: missing (device \"Input 2\" in times.csv line 1)"}));
  const RunSummary& summary = report.summary;
  ASSERT_EQ(summary.clocks.size(), 2u);
  EXPECT_EQ(summary.clocks[1].headerLine, 602);
  for (const ClockSummary& c : summary.clocks) {
    EXPECT_EQ(c.rows, 600u);
    EXPECT_EQ(c.jumps.size(), 1u);  // none where the second run begins
    EXPECT_NEAR(c.systemPpm->value, 50, 0.5);
  }
  const DeviceSummary* camA = Find(summary, "Cam A");
  ASSERT_NE(camA, nullptr);
  // Clocks are kept per run, but a device's figures are added up over its runs: 2 runs, 2 * 600
  // rows, 2 * 600 s.
  EXPECT_EQ(camA->runs, 2u);
  EXPECT_EQ(camA->rows, 1200u);
  EXPECT_NEAR(camA->seconds, 1200, 2);
  // Twice the 39 windows of a single copy. The windows are summed over the whole file, even though
  // the device has no Stat rows to go with them.
  EXPECT_EQ(Find(summary, "Cam B")->stepOver[0].windows, 78u);
  EXPECT_EQ(Find(summary, "Cam B")->runs, 0u);  // times.csv names it; its Stat file is missing
}

TEST_F(ReportTest, BadFilesAreNamedWithTheirLinesAndTheRestIsReported) {
  // The headers and rows below are the smallest valid pieces of the three kinds of file. The cases
  // put them together with one thing broken at a time, so any problem listed comes from the broken
  // piece.
  const std::string statHeader =
      "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;max10q; "
      "----------------------\r\n";
  const std::string statRow =
      "1;2024-03-05;10:20:30;123; 12;0; 100;133541076301230000; 401;-1;9;3;-1;9\r\n";
  const std::string timesHeader = "GetTickCount;steady;sys_time;  Cam;#;\r\n";
  const std::string timesRow = "0;0;10:20:30.123; 10:20:30.100;100;\r\n";
  const std::string window =
      "#;frame;time;perf;2024-03-05_10:20:30.123;-----------------------\r\n";
  const std::string stamp = "1;100;133541076301230000;7000000;\r\n";
  std::string manyBadRows;
  for (int i = 0; i < 25; ++i) manyBadRows += "1;2;x\r\n";

  // `problems` is compared as a whole list, so its order counts: by file name in byte order, where
  // "Stat_" and "Time" come before "times" because capitals sort first. The three counts show what
  // was still read in spite of the problems.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> problems;
    size_t timesRows;
    size_t statRows;
    size_t windows;
  };
  // In each broken times or Stat file a good row follows or precedes the bad part, so a count of 1
  // proves that reading went on. With unknown headers the Time5ms file has no known header further
  // down, hence 0 windows there. An unknown header is one problem, and the rows skipped under it
  // are not named again.
  const Case cases[] = {
      {"everything fine",
       {{"times.csv", timesHeader + timesRow},
        {"Stat_Cam.csv", statHeader + statRow},
        {"Time5ms_Cam.csv", window + stamp}},
       {},
       1,
       1,
       1},
      {"truncated last lines",
       {{"times.csv", timesHeader + timesRow + "1000;1000;10:2"},
        {"Stat_Cam.csv", statHeader + statRow + "2;2024-03-05;10:20:31"},
        {"Time5ms_Cam.csv", window + stamp + "2;101;1335"}},
       {"Stat_Cam.csv:3: last line cut short (no line end); left out",
        "Time5ms_Cam.csv:3: last line cut short (no line end); left out",
        "times.csv:3: last line cut short (no line end); left out"},
       1,
       1,
       1},
      {"unknown headers",
       {{"times.csv", "GetTickCount;steady;sys_time;  Cam\r\n" + timesRow + timesHeader + timesRow},
        {"Stat_Cam.csv", "#;date;time;ms;cnt\r\n" + statRow + statHeader + statRow},
        {"Time5ms_Cam.csv", "#;frame;time;perf;yesterday;-----------------------\r\n" + stamp}},
       {"Stat_Cam.csv:1: unknown header; lines up to the next known header left out",
        "Time5ms_Cam.csv:1: unknown header; lines up to the next known header left out",
        "times.csv:1: unknown header; lines up to the next known header left out"},
       1,
       1,
       0},
      {"rows of another form",
       {{"times.csv", timesHeader + "0;0;10:20:30.123;\r\n" + timesRow},
        {"Stat_Cam.csv", statHeader + "1;2;3\r\n" + statRow},
        {"Time5ms_Cam.csv", window + "1;2;3\r\n" + stamp}},
       {"Stat_Cam.csv:2: not a Stat row; left out", "Time5ms_Cam.csv:2: not a stamp line; left out",
        "times.csv:2: not a row of the header at line 1; left out"},
       1,
       1,
       1},
      {"missing files",
       {{"Stat_Cam.csv", statHeader + statRow}},
       {"times.csv: missing; the report has no clocks"},
       0,
       1,
       0},
      {"a device without its Stat file",
       {{"times.csv", timesHeader + timesRow}},
       {"Stat_Cam.csv: missing (device \"Cam\" in times.csv line 1)"},
       1,
       0,
       0},
      {"many bad lines",
       {{"times.csv", timesHeader + timesRow},
        {"Stat_Cam.csv", statHeader + manyBadRows + statRow}},
       {},
       1,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, and `Write` leaves files with other names in place. Without this
    // clearing, a times.csv from the case before would hide that the "missing files" case has
    // none.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove(entry.path());
    }
    Write(c.files);
    const RunReport report = ReadRun(dir.path());
    const RunFolder& folder = report.folder;
    // This case is recognised by its text, and its `problems` column is empty. Renaming it in the
    // table means renaming it here too, or its 21 problems are compared with an empty list.
    if (std::string(c.what) == "many bad lines") {
      // Of the 25 bad lines the first 20 are named, and one last entry counts the others: 20 + 1 =
      // 21 entries, with 25 - 20 = 5 in the closing one. The good row after them is still read, as
      // the count below shows.
      ASSERT_EQ(folder.problems.size(), 21u);
      EXPECT_EQ(folder.problems[0], "Stat_Cam.csv:2: not a Stat row; left out");
      EXPECT_EQ(folder.problems[20], "Stat_Cam.csv: 5 more lines left out");
    } else {
      EXPECT_EQ(folder.problems, c.problems);
    }
    const RunSummary& summary = report.summary;
    EXPECT_EQ(summary.clocks.empty() ? 0 : summary.clocks[0].rows, c.timesRows);
    // The device is there in each case, even where only one source knows it: from the times.csv
    // header when its Stat file is missing, or from the Stat file when times.csv is.
    ASSERT_EQ(summary.devices.size(), 1u);
    EXPECT_EQ(summary.devices[0].rows, c.statRows);
    const auto& stepOver = folder.devices.at("Cam").stepOverFiles;
    EXPECT_EQ(stepOver.empty() ? 0 : stepOver[0].windows, c.windows);
    // The page is made all the same, and names what went wrong.
    const std::string text = SummaryText(folder, summary);
    const std::string page = ReportPage(report, text);
    for (const std::string& p : c.problems) {
      EXPECT_NE(text.find(p), std::string::npos);
    }
    // The closing tag stands at the end of the page, so finding it shows that the page was written
    // through and not broken off at the bad data.
    EXPECT_NE(page.find("</html>"), std::string::npos);
  }
}

TEST_F(ReportTest, LoopsOfSymbolicLinksAndUnreadableEntriesAreNamed) {
  // A header without time source or devices, so that no Stat file is expected and the only
  // problems can come from the links.
  Write({{"times.csv", "GetTickCount;steady;sys_time; \r\n0;0;10:00:00.000;\r\n"}});
  // A relative link target is looked up from the link's own folder, so this link points at itself
  // and opening it fails as a loop. The next one points at a name that does not exist and fails in
  // a different way.
  std::filesystem::create_symlink("Stat_Cam.csv", dir.path() + "/Stat_Cam.csv");
  std::filesystem::create_symlink("nowhere", dir.path() + "/Stat_Gone.csv");
  std::filesystem::create_symlink("notes.txt", dir.path() + "/notes.csv");  // not Tiklo's: silent
  const RunFolder folder = ReadRun(dir.path()).folder;
  EXPECT_EQ(folder.problems,
            (std::vector<std::string>{"Stat_Cam.csv: cannot be read: a loop of symbolic links",
                                      "Stat_Gone.csv: cannot be read: No such file or directory"}));
  EXPECT_EQ(folder.timesRuns.size(), 1u);
  // When the folder itself cannot be opened, that is the only problem listed; there is no further
  // line about a missing times.csv.
  EXPECT_EQ(
      ReadRun(dir.path() + "/none").folder.problems,
      std::vector<std::string>{dir.path() + "/none: cannot be read: No such file or directory"});
}

// Files are read in chunks: lines across chunk ends, a line longer than a
// reader keeps and a cut last line give what the text in memory gives.
TEST_F(ReportTest, FilesAreStreamedLineByLine) {
  std::string text = "GetTickCount;steady;sys_time; \r\n";
  for (int i = 0; i < 6000; ++i) {
    text += std::to_string(i * 1000) + ";" + std::to_string(i * 1000) + ";" +
            TimeOfDayText(i * 1000) + ";\r\n";
    // More than twice the length that is kept, so the rest of the line has to be skipped over a
    // long stretch. It must still count as one line, or the numbers after it would be wrong.
    if (i == 3000) text += std::string(2 * kMaxLineBytes + 7, '9') + "\r\n";
  }
  text += "6000000;60";
  Write({{"times.csv", text}});
  const RunReport report = ReadRun(dir.path());
  std::vector<std::string> problems;
  // The same text parsed in one piece serves as the reference for the streamed reading: the
  // problems must be equal, wording and line numbers included.
  const std::vector<TimesRun> inMemory = ParseTimesFile(text, "times.csv", &problems);
  EXPECT_EQ(
      report.folder.problems,
      (std::vector<std::string>{"times.csv:3003: line too long; left out",
                                "times.csv:6003: last line cut short (no line end); left out"}));
  EXPECT_EQ(report.folder.problems, problems);
  ASSERT_EQ(report.summary.clocks.size(), 1u);
  EXPECT_EQ(report.summary.clocks[0].rows, 6000u);
  // Measured from the first row to the last, so 6000 rows a second apart span 5999 s.
  EXPECT_EQ(report.summary.clocks[0].seconds, 5999);
  ASSERT_EQ(inMemory[0].rows.size(), 6000u);
  EXPECT_EQ(inMemory[0].rows.back().line, 6002);
  EXPECT_EQ(inMemory[0].rows.back().steadyMs, 5'999'000);
}

// One hand-made folder per behaviour (tests/gold/report/make_folders.py),
// its JSON summary beside it, byte for byte. TIKLO_REWRITE_GOLD=1 rewrites
// the expected files instead (then review them with git diff).
TEST_F(ReportTest, HandMadeFoldersGiveTheirExpectedJson) {
  // Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites. In
  // that mode the JSON is not compared, and a passing test says nothing about it.
  const bool rewrite = std::getenv("TIKLO_REWRITE_GOLD") != nullptr;
  for (const char* name : {"device-stops", "zone-forward", "zone-back", "system-step", "two-runs",
                           "midnight", "overflow"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(GOLD_REPORT_DIR) + "/" + name;
    RunReport report = ReadRun(base);
    // The JSON carries the folder's name, so the bare name stands in for the machine's path. The
    // command test further down relies on this when it swaps "device-stops" for its own path.
    report.folder.dir = name;
    const std::string json = SummaryJson(report.folder, report.summary);
    if (rewrite) {
      std::ofstream(base + ".json", std::ios::binary) << json;
    } else {
      EXPECT_EQ(json, ReadFile(base + ".json"));
    }
  }
}

// What each folder is for, said plainly beside its gold text.
TEST_F(ReportTest, HandMadeFoldersShowWhatHappened) {
  // Returns the summary by value, so it outlives the report it came from, and references into the
  // caller's copy stay good.
  auto summarise = [](const char* name) {
    return ReadRun(std::string(GOLD_REPORT_DIR) + "/" + name).summary;
  };
  {
    SCOPED_TRACE("a device silent for the last 79 s of a 119 s run");
    const RunSummary s = summarise("device-stops");
    const DeviceClock& cam = s.clocks[0].devices[0];
    ASSERT_EQ(cam.silences.size(), 1u);
    EXPECT_EQ(TimeOfDayText(cam.silences[0].fromMs), "10:00:40.000");
    EXPECT_EQ(cam.silences[0].seconds, 79);
    // 79 s at 25 fps make 1975 frames. The silence begins at 10:00:40 and runs to the last row, so
    // its length and the age of the last frame are the same 79 s.
    EXPECT_EQ(cam.silences[0].framesDue, 79 * 25);
    EXPECT_TRUE(cam.silences[0].toEnd);
    EXPECT_EQ(*cam.lastFrameAge, 79);
    EXPECT_EQ(s.devices[0].missingFrames, 79 * 25);
    // The two events hold 1 and 18 frames. The 1975 frames of the silence are not among them:
    // drops come from the Stat rows, missing frames from the time without any.
    EXPECT_EQ(s.devices[0].drops, 19);  // kept apart
    ASSERT_EQ(s.devices[0].dropEvents.size(), 2u);
    EXPECT_EQ(s.devices[0].dropEvents[1].frames, 18);
    // Losing 18 frames in a row leaves 19 frame steps between the two that arrived: 19 * 400000
    // units of 100 ns, or 0.76 s.
    EXPECT_EQ(s.devices[0].dropEvents[1].longestStep, 19 * 400'000);  // held 18 frames
    EXPECT_EQ(s.devices[0].dropEvents[1].at, "2024-03-30 10:00:20.000");
  }
  {
    SCOPED_TRACE("a 5 fps device without a Stat file, stalled for 10 s");
    std::string times = "GetTickCount;steady;sys_time;  Cam;#;\r\n";
    for (int i = 0; i < 60; ++i) {
      // Frames every 200 ms, none from 20 s to 30 s, numbered on.
      const int frameMs = i < 20 || i >= 30 ? i * 1000 : 20'000;
      const int frame = i < 30 ? 1 + frameMs / 200 : 102 + (frameMs - 30'000) / 200;
      times += std::to_string(i * 1000) + ";" + std::to_string(i * 1000) + ";" +
               TimeOfDayText(i * 1000) + "; " + TimeOfDayText(frameMs) + ";" +
               std::to_string(frame) + ";\r\n";
    }
    Write({{"times.csv", times}});
    const RunSummary s = ReadRun(dir.path()).summary;
    ASSERT_EQ(s.clocks.size(), 1u);
    const ClockSummary& c = s.clocks[0];
    ASSERT_EQ(c.devices[0].silences.size(), 1u);
    EXPECT_EQ(c.devices[0].silences[0].seconds, 10);
    // The 10 s hold 50 steps of 200 ms, and the frame that ends the stall fills one of them. With
    // no Stat file here, the step has to be found from the rows of times.csv.
    EXPECT_EQ(c.devices[0].silences[0].framesDue, 49);  // 50 steps, the last one came
    EXPECT_FALSE(c.devices[0].silences[0].toEnd);
  }
  // In both folders the time of day leaps by a whole hour while the run goes on. The end times
  // show that the leap is kept in what is printed: 11:01:59 after an hour forward, 09:01:59 after
  // an hour back.
  for (const auto& [name, sizeMs, end] :
       {std::tuple{"zone-forward", 3'600'000, "to 11:01:59.000 (zone +60 min)\n"},
        std::tuple{"zone-back", -3'600'000, "to 09:01:59.000 (zone -60 min)\n"}}) {
    SCOPED_TRACE(name);
    const RunReport report = ReadRun(std::string(GOLD_REPORT_DIR) + "/" + name);
    const RunFolder& folder = report.folder;
    const RunSummary& summary = report.summary;
    // Times as the logger wrote them, the zone change marked.
    EXPECT_NE(SummaryText(folder, summary).find(end), std::string::npos);
    const ClockSummary& c = summary.clocks[0];
    // An hour's change is to be listed as a zone change and nowhere else. Counted as a jump, or
    // left in the fit, it would swamp the drifts, which must stay at exactly 0, and could look
    // like a silent device.
    EXPECT_TRUE(c.jumps.empty());
    ASSERT_EQ(c.zoneChanges.size(), 1u);
    EXPECT_EQ(c.zoneChanges[0].sizeMs, sizeMs);
    EXPECT_EQ(c.zoneChanges[0].line, 62);
    EXPECT_EQ(c.systemPpm->value, 0);
    EXPECT_EQ(c.devices[0].frameClockPpm->value, 0);
    EXPECT_TRUE(c.devices[0].silences.empty());
  }
  {
    SCOPED_TRACE("a 1 s system time step bends no frame clock");
    // Copied, not bound to a reference: the summary is a temporary that is gone at the end of this
    // statement.
    const ClockSummary c = summarise("system-step").clocks[0];
    ASSERT_EQ(c.jumps.size(), 1u);
    EXPECT_EQ(c.jumps[0].clock, "system time");
    EXPECT_EQ(c.jumps[0].sizeMs, 1000);
    EXPECT_EQ(c.devices[0].frameClockPpm->value, 0);
  }
}

// A time source that gave no time writes FILETIME 0 at the row's offset:
// the no-time text west of UTC, the offset as a time of day elsewhere (in a
// zone with daylight saving, that in force now; never the local mean time
// of 1601).
TEST_F(ReportTest, RowsWithoutTheTimeSourcesTimeAreAGapNotAJump) {
  // POSIX zone names count hours west of UTC, so XST5 is five hours behind and XET-2 two hours
  // ahead. Berlin's text cannot be written down here, because it depends on whether daylight
  // saving is in force when the test runs.
  const std::pair<const char*, std::string> zones[] = {
      {"UTC0", "00:00:00.000"},
      {"XST5", "--:--:--.---"},
      {"XET-2", "02:00:00.000"},
      {"Europe/Berlin", ""},
  };
  // Bound by value, since `noTime` is filled in below for Berlin and the table is const.
  for (auto [zone, noTime] : zones) {
    SCOPED_TRACE(zone);
    // Where file times do not follow the pinned zone, the other zones cannot be tried, but the UTC
    // case is still run.
    if (!kFileTimeFollowsPinnedZone && std::string(zone) != "UTC0") continue;
    PinTimeZone(zone);
    if (noTime.empty()) {
      const int32_t offsetMin = LocalZoneAt(SystemClock().SystemTime100ns()).utcOffsetMin;
      char text[32];
      // Fits offsets east of UTC, as Berlin's is: 60 minutes give "01:00:00.000", 120 give
      // "02:00:00.000".
      std::snprintf(text, sizeof text, "%02d:%02d:00.000", offsetMin / 60, offsetMin % 60);
      noTime = text;
    }
    std::string times = "GetTickCount;steady;sys_time;  NTP;\r\n";
    for (int i = 0; i < 8; ++i) {
      // Rows 3 to 5 and row 7 lack the time. Row 6 has it and so parts the two gaps, and the
      // second gap runs to the end of the file, where no later row closes it.
      const bool gap = (i >= 3 && i <= 5) || i == 7;
      const std::string second = "10:00:0" + std::to_string(i);
      times += std::to_string(i * 1000) + ";" + std::to_string(i * 1000) + ";" + second + ".000; " +
               (gap ? std::string(noTime) : second + ".025") + ";\r\n";
    }
    Write({{"times.csv", times}});
    RunReport report = ReadRun(dir.path());
    RunFolder& folder = report.folder;
    EXPECT_TRUE(folder.problems.empty());
    const RunSummary& summary = report.summary;
    ASSERT_EQ(summary.clocks.size(), 1u);
    const ClockSummary& c = summary.clocks[0];
    EXPECT_EQ(c.rows, 8u);
    EXPECT_TRUE(c.jumps.empty());
    ASSERT_TRUE(c.offsetMs.has_value());
    // Least and greatest are both exactly 25, so the rows without a time were left out of the
    // offset. Midnight set against 10:00:03 would otherwise count as ten hours behind.
    EXPECT_EQ(c.offsetMs->min, 25);
    EXPECT_EQ(c.offsetMs->max, 25);
    ASSERT_EQ(c.timeSourceGaps.size(), 2u);
    EXPECT_EQ(c.timeSourceGaps[0].line, 5);
    EXPECT_EQ(c.timeSourceGaps[0].rows, 3u);
    EXPECT_EQ(c.timeSourceGaps[1].line, 9);
    EXPECT_EQ(c.timeSourceGaps[1].rows, 1u);
    folder.dir = "run";
    const std::string text = SummaryText(folder, summary);
    EXPECT_NE(text.find("  time source gaps (rows without its time): 2\n"
                        "    10:00:03.000 (line 5, 3.0 s): 3 rows\n"
                        "    10:00:07.000 (line 9, 7.0 s): 1 row\n"),
              std::string::npos)
        << text;
  }
}

TEST(TimesFile, HeadersAndRows) {
  struct Case {
    const char* line;
    bool header;
    bool timeSource;
    std::vector<std::string> labels;
  };
  // A name followed by "#;" is a device; a name without it, in first place, is the time source.
  // The mark decides, not the name, so NTP can be either or both. The last two cases fail on small
  // things: no closing semicolon after "#", and no blank after "sys_time;".
  const Case cases[] = {
      {"GetTickCount;steady;sys_time; ", true, false, {}},
      {"GetTickCount;steady;sys_time;  NTP;", true, true, {}},
      {"GetTickCount;steady;sys_time;  NTP; Cam A;#; Cam B;#;", true, true, {"Cam A", "Cam B"}},
      {"GetTickCount;steady;sys_time;  NTP;#;", true, false, {"NTP"}},  // a device named NTP
      {"GetTickCount;steady;sys_time;  NTP; NTP;#;", true, true, {"NTP"}},
      {"GetTickCount;steady;sys_time;  Cam A;#", false, false, {}},
      {"GetTickCount;steady;sys_time;", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> problems;
    const std::vector<TimesRun> runs =
        ParseTimesFile(std::string(c.line) + "\r\n", "times.csv", &problems);
    // A header alone makes a run, even with no rows under it. Each text gives either one run or
    // one problem, and not both.
    EXPECT_EQ(runs.size(), c.header ? 1u : 0u);
    EXPECT_EQ(problems.size(), c.header ? 0u : 1u);
    if (runs.empty()) continue;
    EXPECT_EQ(runs[0].hasTimeSource, c.timeSource);
    EXPECT_EQ(runs[0].deviceLabels, c.labels);
  }

  std::vector<std::string> problems;
  const std::vector<TimesRun> runs = ParseTimesFile(
      "GetTickCount;steady;sys_time;  NTP; Cam A;#;\r\n"
      "0;0;23:59:59.500; 23:59:59.525; 23:59:59.480;3;\n"  // a bare LF ends a line too
      "1000;1000;00:00:00.500; 00:00:00.525; 00:00:00.480;22;\r\n",
      "times.csv", &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].rows.size(), 2u);
  EXPECT_EQ(runs[0].rows[1].line, 3);
  EXPECT_EQ(runs[0].rows[1].tickMs, 1000);
  EXPECT_EQ(runs[0].rows[1].ntpMs, 525);
  EXPECT_EQ(runs[0].cells[0].frame, 3);
  // The cells of all rows are in one list of the run. With one device there is one cell to a row,
  // so `cells[1]` belongs to the second row.
  EXPECT_EQ(runs[0].cells[1].ms, 480);
  // Past midnight the rows go on, on the monotonic clock's say.
  const std::vector<PlacedRow> placed = PlaceRows(runs[0]);
  // As times of day the two rows lie 500 - 86399500 = -86399000 ms apart. The steady clock moved
  // on by 1000 ms, so the second row is placed on the next day and the difference becomes 1000.
  EXPECT_EQ(placed[1].systemMs - placed[0].systemMs, 1000);
  EXPECT_EQ(placed[1].ntpMs - placed[1].systemMs, 25);
}

TEST(TimesFile, TimeTexts) {
  // -1 cannot be mistaken for a time, as valid ones run from 0 to 86399999. The refused texts each
  // break one rule: hour below 24, minute below 60, two-digit hour, a point before the
  // milliseconds, and exactly three digits after it.
  const std::pair<const char*, int32_t> cases[] = {
      {"00:00:00.000", 0},  {"23:59:59.999", 86'399'999}, {"14:02:01.457", 50'521'457},
      {"24:00:00.000", -1}, {"12:60:00.000", -1},         {"--:--:--.---", -1},
      {"1:02:03.456", -1},  {"01:02:03,456", -1},         {"01:02:03.4567", -1},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(ParseTimeText(text), ms) << text;
}

TEST(NominalRate, CommonRatesWithinAHalfPerMille) {
  // Steps are in 100 ns units, so the rate is 1e7 divided by the step. 30 and 29.97 fps are only
  // 0.1 % apart (333333 and 333667), so a tolerance of half that keeps one step from matching
  // both. 333000 is 0.1 % off 30 on the other side and gets no name.
  const std::pair<double, double> cases[] = {
      {400000, 25},
      {333667, 30000.0 / 1001},
      {333333, 30},
      {166833, 60000.0 / 1001},
      {417084, 24000.0 / 1001},
      {2000000, 5},  // low rates are common rates too
      {400180, 25},  // 0.045 % slow
      {400400, 0},   // 0.1 % slow: not named
      {333000, 0},   // 30.03 fps: between 30 and nothing
      {0, 0},
  };
  for (const auto& [meanStep, rate] : cases) {
    SCOPED_TRACE(meanStep);
    const std::optional<double> found = NominalRateFor(meanStep);
    // No rate found is compared as 0, which is what the table writes for it. The step of 0 must
    // end up there too.
    EXPECT_EQ(found.value_or(0), rate);
  }
}

// tiklo-report as a user runs it.
struct CliResult {
  // Stays at -1 for a command that did not exit by itself, for instance one ended by a signal, so
  // it cannot pass for a real exit status.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// From here on the plain name RunReport means this function and no longer the type, so tests below
// take what `ReadRun` returns with `auto`. `args` goes to the shell as it is: callers put their
// own quotes round paths and conditions, above all round those with ">".
CliResult RunReport(const std::string& args, const std::string& scratch) {
  // The zone is set in the command line itself, so the child runs in UTC whatever the test has
  // pinned. Both output files are overwritten by each call; their contents are read back into the
  // result before it returns.
  const std::string command = std::string("TZ=UTC0 '") + TIKLO_REPORT_PATH + "' " + args + " >'" +
                              scratch + "/out.txt' 2>'" + scratch + "/err.txt'";
  const int status = RunShell(command);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(scratch + "/out.txt"),
          ReadFile(scratch + "/err.txt")};
}

TEST_F(ReportTest, CommandWritesTheSummaryAndASelfContainedPage) {
  const std::string run = dir.path() + "/run";
  // The command writes report.html into the run folder, so it gets a copy and the gold folder
  // stays as it is.
  std::filesystem::copy(GOLD_RUN_DIR, run);
  const CliResult r = RunReport("'" + run + "'", dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::string expected = ReadFile(GOLD_SUMMARY);
  // Only the first line differs, as it names the folder. The rest must equal the text that
  // `SummaryText` is held to in its own test.
  expected.replace(0, expected.find('\n'), "Tiklo run report: " + run);
  EXPECT_EQ(r.out, expected + "Report: " + run + "/report.html\n");
  const std::string page = ReadFile(run + "/report.html");
  EXPECT_NE(page.find("dygraphs/blob/v2"), std::string::npos);  // the library, inlined
  EXPECT_NE(page.find("Dygraph.synchronize"), std::string::npos);
  // The library sets an image's src only to a data: URL it holds.
  for (const char* outside :
       {"src=\"http", "src='http", "href=", "http://", "https://cdn", "@import", "url(http"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

TEST_F(ReportTest, CommandGatesAnAutomatedRunAndPrintsJson) {
  const std::string run = dir.path() + "/run";
  std::filesystem::copy(std::string(GOLD_REPORT_DIR) + "/device-stops", run);
  // Three of the four conditions are met. 19 drops in 1000 frames are 1.9 %, over 0.1 %; the
  // offset is exactly 25 ms and trips because of ">="; 1975 frames are missing. The longest
  // silence is 79 s, under 100 s, so it does not appear in the output.
  const CliResult r = RunReport(
      "--json --fail-if 'drop_rate>0.1%' --fail-if 'offset>=25ms' --fail-if 'silence>100s' "
      "--fail-if 'missing_frames>0' --rate Cam=25 '" +
          run + "'",
      dir.path());
  EXPECT_EQ(r.exitCode, 1);
  // With --json the line naming the page goes to standard error, which leaves standard output as
  // pure JSON. Without it, as in the test above, that line ends standard output.
  EXPECT_EQ(r.err, "Report: " + run + "/report.html\n" +
                       "tiklo-report: failed: drop_rate>0.1%: Cam: 1.900 %\n"
                       "tiklo-report: failed: offset>=25ms: run 1: 25.000 ms\n"
                       "tiklo-report: failed: missing_frames>0: Cam: 1975\n");
  std::string expected = ReadFile(std::string(GOLD_REPORT_DIR) + "/device-stops.json");
  // 14 is the length of "device-stops" with its two quotes.
  expected.replace(expected.find("\"device-stops\""), 14, "\"" + run + "\"");
  // The given rate equals the one found from the median step, so only where it came from changes
  // and the rest of the gold JSON still holds.
  const std::string given = "\"rate_given\": true,\n      \"rate_from\": \"given\"";
  const std::string found = "\"rate_given\": false,\n      \"rate_from\": \"median step\"";
  expected.replace(expected.find(found), found.size(), given);
  EXPECT_EQ(r.out, expected);

  // Passing gates: exit 0, nothing on standard error but the page.
  const CliResult pass =
      RunReport("--fail-if 'drop_rate>2%' --fail-if 'jumps>0' '" + run + "'", dir.path());
  EXPECT_EQ(pass.exitCode, 0);
  EXPECT_EQ(pass.err, "");
}

// A list longer than the report keeps names how many it left out; its
// count and the figures drawn from it stay whole.
TEST_F(ReportTest, LongListsAreCutAndSayHowManyTheyLeftOut) {
  const int64_t more = 150;
  const int64_t events = static_cast<int64_t>(kListedAtMost) + more;
  // The time source 50 ms either way every row: a jump each; a lost frame
  // in every Stat row: a drop event each.
  std::string times = "GetTickCount;steady;sys_time;  NTP;\r\n";
  const std::string gold = ReadFile(std::string(GOLD_RUN_DIR) + "/Stat_Cam_A.csv");
  std::string stat = gold.substr(0, gold.find('\n') + 1);
  // One time row more than there are events, because n jumps need n + 1 rows; the break below
  // stops the Stat rows one earlier. The offset goes 0, 50, 0, 50, so odd jumps are +50 ms and
  // even ones -50 ms.
  for (int64_t i = 0; i <= events; ++i) {
    const std::string ms = std::to_string(i * 1000);
    times += ms + ";" + ms + ";" + TimeOfDayText(36'000'000 + i * 1000) + "; " +
             TimeOfDayText(36'000'000 + i * 1000 + (i % 2) * 50) + ";\r\n";
    if (i == events) break;
    StepRow row;
    row.rowNumber = static_cast<int32_t>(i + 1);
    // 24 frames came and 1 was lost, so each row covers 25 frame numbers and one second, in step
    // with `frame0` and `filetime0` going up by 25 and by 10000000 units of 100 ns.
    row.cnt = 24;
    row.drops = 1;
    row.frame0 = 25 * i;
    row.filetime0 = FileTime{133541076000000000 + i * 10'000'000};
    row.mean = 400'000;
    row.maxStep = 400'000;
    std::string line = FormatStatRow(row);
    // Puts the "\r" in front of the newline that ends the formatted row, to give the line end that
    // the logger's files have.
    stat += line.insert(line.size() - 1, "\r");
  }
  Write({{"times.csv", times}, {"Stat_Cam.csv", stat}});
  const auto report = ReadRun(dir.path());  // RunReport here is the command below
  const ClockSummary& c = report.summary.clocks.at(0);
  EXPECT_EQ(c.jumps.size(), kListedAtMost);
  EXPECT_EQ(c.jumpsLeftOut, static_cast<size_t>(more));
  const DeviceSummary& d = report.summary.devices.at(0);
  EXPECT_EQ(d.dropEvents.size(), kListedAtMost);
  EXPECT_EQ(d.dropEventsLeftOut, static_cast<size_t>(more));
  // Summed over all rows, including the 150 whose events are no longer in the list.
  EXPECT_EQ(d.drops, events);

  const std::string text = SummaryText(report.folder, report.summary);
  EXPECT_NE(text.find(": " + std::to_string(events) +
                      "\n    10:00:01.000 (line 3, 1.0 s): time "
                      "source +50 ms\n"),
            std::string::npos);
  // The last jump listed is number `kListedAtMost`, and it reads -50 ms only if that number is
  // even. Changing the constant to an odd one means changing this text.
  EXPECT_NE(text.find(" -50 ms\n    and " + std::to_string(more) + " more\nDevice Cam "),
            std::string::npos);
  EXPECT_NE(text.find("drop events (rows with drops): " + std::to_string(events) + "\n"),
            std::string::npos);
  // The text shows only 20 drop events and counts the others from the full number, so this line is
  // larger than the 150 that the JSON gives as left out.
  EXPECT_NE(text.find("    and " + std::to_string(events - 20) + " more\n"), std::string::npos);
  const std::string json = SummaryJson(report.folder, report.summary);
  EXPECT_NE(json.find("  ],\n      \"jumps_left_out\": " + std::to_string(more) + ",\n"),
            std::string::npos);
  EXPECT_NE(json.find("  ],\n      \"drop_events_left_out\": " + std::to_string(more) + ",\n"),
            std::string::npos);
  // The gate counts them all.
  const CliResult r = RunReport(
      "--fail-if 'jumps>=" + std::to_string(events) + "' '" + dir.path() + "'", dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed: jumps>=" + std::to_string(events) +
                       ": run 1: " + std::to_string(events) + "\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ReportTest, CommandRefusesAFolderWithoutTiklosFiles) {
  std::filesystem::create_directories(dir.path() + "/empty");
  std::ofstream(dir.path() + "/empty/notes.csv") << "a;b\n";
  std::filesystem::copy(std::string(GOLD_REPORT_DIR) + "/device-stops", dir.path() + "/stops");
  // Exit status 1 means that the command was understood but found nothing to report; 2 means that
  // the command line itself is wrong. In most of the latter the folder x does not exist, yet the
  // option is what gets named, so options are checked first. A rate for an unknown device needs a
  // real folder, since its devices must be known.
  const struct {
    std::string args;
    int exitCode;
    std::string err;
  } cases[] = {
      {"'" + dir.path() + "/empty'", 1,
       "tiklo-report: " + dir.path() +
           "/empty: no times.csv, Stat_*.csv or Time*ms_*.csv: nothing to report\n"},
      {"'" + dir.path() + "/none'", 1,
       "tiklo-report: " + dir.path() + "/none: cannot be read: No such file or directory\n" +
           "tiklo-report: " + dir.path() +
           "/none: no times.csv, Stat_*.csv or Time*ms_*.csv: nothing to report\n"},
      {"", 2, "Usage: tiklo-report [--json]"},
      {"--fail-if 'drops=3' x", 2, "tiklo-report: --fail-if drops=3: no comparison"},
      {"--fail-if 'fps>3' x", 2, "tiklo-report: --fail-if fps>3: unknown figure"},
      {"--fail-if 'offset>5' --fail-if 'offset>5parsec' x", 2,
       "tiklo-report: --fail-if offset>5parsec: not a number"},
      {"--rate Cam x", 2, "tiklo-report: --rate Cam: not NAME=RATE"},
      {"--rate Cam=25 --rate Nobody=25 '" + dir.path() + "/stops'", 2,
       "tiklo-report: --rate Nobody=...: no device \"Nobody\" in " + dir.path() +
           "/stops (devices: \"Cam\")\n"},
      {"--colour x", 2, "tiklo-report: unknown option --colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliResult r = RunReport(c.args, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Compares only as much as the case gives, so the usage text can be cut after its first words.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
    // A refused command must leave no page behind, neither in the empty folder nor in the one that
    // holds a good run.
    EXPECT_FALSE(FileExists(dir.path() + "/empty/report.html"));
    EXPECT_FALSE(FileExists(dir.path() + "/stops/report.html"));
  }
}

TEST_F(ReportTest, CommandReportsBadLinesOnStandardErrorAndGoesOn) {
  std::ofstream(dir.path() + "/times.csv")
      << "GetTickCount;steady;sys_time;  Cam;#;\r\n0;0;10:20:30.123; 10:20:30.100;100;\r\n1000;10";
  // The output files land in the run folder itself here. Their names match none of the logger's,
  // so they are not taken for part of the run.
  const CliResult r = RunReport("'" + dir.path() + "'", dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "tiklo-report: times.csv:3: last line cut short (no line end); left out\n"
            "tiklo-report: Stat_Cam.csv: missing (device \"Cam\" in times.csv line 1)\n");
  EXPECT_TRUE(FileExists(dir.path() + "/report.html"));
}

// A long run: "times.csv" with `rows` rows a second apart, the time source
// 25 ms ahead, and "Stat_Cam.csv" with a row for every 10 of them.
void WriteLongRun(const std::string& dir, int64_t rows) {
  std::FILE* times = std::fopen((dir + "/times.csv").c_str(), "wb");
  std::FILE* stat = std::fopen((dir + "/Stat_Cam.csv").c_str(), "wb");
  ASSERT_NE(times, nullptr);
  ASSERT_NE(stat, nullptr);
  std::fputs("GetTickCount;steady;sys_time;  NTP;\r\n", times);
  const std::string gold = ReadFile(std::string(GOLD_RUN_DIR) + "/Stat_Cam_A.csv");
  std::fputs(gold.substr(0, gold.find('\n') + 1).c_str(), stat);
  std::string text;
  auto timeText = [&](int64_t ms) { text += TimeOfDayText(ms); };
  const int64_t startMs = 8 * 3'600'000;
  const int64_t startTicks = 133541076000000000;  // 2024-03-05 08:00:00 UTC
  // Starting at 08:00, the times pass midnight at row 16 * 3600 = 57600, so both lengths used
  // below cover several days and depend on rows being placed by the steady clock.
  for (int64_t i = 0; i < rows; ++i) {
    const std::string ms = std::to_string(i * 1000);
    text += ms + ";" + ms + ";";
    timeText(startMs + i * 1000);
    text += "; ";
    timeText(startMs + i * 1000 + 25);
    text += ";\r\n";
    // Written out in blocks of about 1 MiB, so that the test does not hold the whole file either.
    // The second condition writes what is left after the last row.
    if (text.size() > (1 << 20) || i + 1 == rows) {
      std::fwrite(text.data(), 1, text.size(), times);
      text.clear();
    }
    if (i % 10 == 0) {
      StepRow row;
      row.rowNumber = static_cast<int32_t>(i / 10 + 1);
      // Ten seconds at 25 fps, matching one Stat row for every ten time rows.
      row.cnt = 250;
      row.frame0 = 25 * i;
      row.filetime0 = FileTime{startTicks + i * 10'000'000};
      row.mean = 400'000;
      row.minStep = -1000;
      row.maxStep = 1000;
      std::string line = FormatStatRow(row);
      line.insert(line.size() - 1, "\r");
      std::fputs(line.c_str(), stat);
    }
  }
  // Closing writes out what is still buffered, so a full disk shows up here and not later as a
  // puzzling row count.
  EXPECT_EQ(std::fclose(times), 0);
  EXPECT_EQ(std::fclose(stat), 0);
}

// tiklo-report --json on `dir` (its output in scratch/out.txt): its exit
// status and its peak resident memory, KiB.
std::pair<int, long> ReportPeakMemory(const std::string& dir, const std::string& scratch) {
  const std::string command = std::string("TZ=UTC0 '") + PEAK_MEMORY_PATH + "' '" + scratch +
                              "/out.txt' '" + TIKLO_REPORT_PATH + "' --json '" + dir + "' >'" +
                              scratch + "/peak.txt'";
  if (RunShell(command) != 0) return {-1, 0};
  int status = -1;
  long peakKiB = 0;
  std::istringstream(ReadFile(scratch + "/peak.txt")) >> status >> peakKiB;
  return {status, peakKiB};
}

// Memory holds the charts' points and the figures, not the rows: four
// times the rows (a million more, some 45 MB of files) take no more of it.
TEST_F(ReportTest, MemoryDoesNotGrowWithTheRows) {
  constexpr int64_t kRows = 250'000;
  long peakKiB[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const std::string run = dir.path() + "/run" + std::to_string(k);
    std::filesystem::create_directories(run);
    WriteLongRun(run, k == 0 ? kRows : 4 * kRows);
    const auto [status, peak] = ReportPeakMemory(run, dir.path());
    ASSERT_EQ(status, 0) << ReadFile(dir.path() + "/out.txt");
    const std::string json = ReadFile(dir.path() + "/out.txt");
    // Proves that all rows were read; memory would stay low just as well if the reader had stopped
    // early.
    EXPECT_NE(json.find("\"rows\": " + std::to_string(k == 0 ? kRows : 4 * kRows)),
              std::string::npos);
    peakKiB[k] = peak;
    // Clears the first run's files before the larger ones are written.
    std::filesystem::remove_all(run);
  }
  // Keeping the rows took about 60 MB more for the longer run.
  EXPECT_LT(peakKiB[1] - peakKiB[0], 16 * 1024)
      << "peak " << peakKiB[0] << " KiB, then " << peakKiB[1] << " KiB";
}

}  // namespace
