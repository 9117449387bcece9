/*
 * Writes a synthetic day of logging. WriteDayRun opens the files first, then goes through the rows
 * once: for each device it draws the step figures, writes a Stat line and adds two fields to the
 * row's times.csv line, which is written after the last device. One running frame counter per
 * device ties its Stat rows, times.csv fields and windows together.
 */
#include "bench/day_run.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/step_stats.h"
#include "logger/time_text.h"
#include "platform/file_time.h"
#include "platform/local_time.h"

namespace {

constexpr int kRows = 86'400;
constexpr int kDevices = 8;
constexpr int kWindowsPerDevice = 100;
constexpr int64_t kSystemStart = 17095968000000000;  // 2024-03-05 00:00:00 UTC, since 1970
constexpr double kRates[kDevices] = {25, 29.97, 50, 59.94, 25, 30, 23.976, 60};

struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Binary mode keeps the C library from translating line ends, so the CR that Put adds is the only
// one.
File Open(const std::string& dir, const std::string& name) {
  return File(std::fopen((dir + "/" + name).c_str(), "wb"));
}

// Text as the logger's text-mode streams write it: each "\n" as CR LF.
void Put(std::FILE* f, const std::string& text) {
  for (char c : text) {
    if (c == '\n') std::fputc('\r', f);
    std::fputc(c, f);
  }
}

// 49 stamps, the 25th after a step of two periods.
void PutWindow(std::FILE* f, FileTime opened, int64_t period, int64_t frame) {
  LocalTime t;
  FileTimeToLocal(opened, &t);
  char text[128];
  std::snprintf(text, sizeof text, "#;frame;time;perf;%d-%02d-%02d_%02d:%02d:%02d.%03d;%s\n",
                t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                "-----------------------");
  Put(f, text);
  int64_t time = opened.ticks - 25 * period;
  for (int line = 1; line <= 49; ++line) {
    time += line == 25 ? 2 * period : period;
    std::snprintf(text, sizeof text, "%d;%lld;%lld;%lld;\n", line,
                  static_cast<long long>(frame + line), static_cast<long long>(time),
                  static_cast<long long>(time / 10));
    Put(f, text);
  }
}

}  // namespace

bool WriteDayRun(const std::string& dir) {
  // The fixed seed repeats the same draws on each run, as long as their order in the loop stays
  // the same.
  std::mt19937_64 random(12345);
  std::vector<File> stats;
  std::vector<File> windows;
  std::string header = "GetTickCount;steady;sys_time;  NTP;";
  for (int d = 0; d < kDevices; ++d) {
    const std::string name = "Cam " + std::to_string(d + 1);
    header += " " + name + ";#;";
    stats.push_back(Open(dir, "Stat_Cam_" + std::to_string(d + 1) + ".csv"));
    windows.push_back(Open(dir, "Time10ms_Cam_" + std::to_string(d + 1) + ".csv"));
    if (!stats.back() || !windows.back()) return false;
    Put(stats.back().get(),
        "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;"
        "max10q; ----------------------\n");
  }
  File times = Open(dir, "times.csv");
  if (!times) return false;
  Put(times.get(), header + "\n");

  std::vector<int64_t> frames(kDevices, 1000);
  std::uniform_int_distribution<int64_t> jitter(-2000, 2000);
  std::bernoulli_distribution drop(0.002);
  for (int row = 0; row < kRows; ++row) {
    // Five extra ticks of 100 ns per row add up to 431,995 ticks, about 43 ms, by the last row.
    const int64_t system = kSystemStart + int64_t{row} * 10'000'000 + row * 5;  // +0.5 ppm
    const FileTime now = FileTimeFromSystem(system);
    // As the logger does: one offset for every value of the row.
    const int32_t offsetMin = LocalZoneAt(system).utcOffsetMin;
    std::string line = std::to_string(int64_t{row} * 1000) + ";" + std::to_string(row * 1000) +
                       ";" + FormatWallTime(system, offsetMin) + "; " +
                       FormatFileTime(FileTime{now.ticks + 250000 + row * 20}, offsetMin) + ";";
    for (int d = 0; d < kDevices; ++d) {
      // Truncated to whole ticks: 29.97 gives 333667. The count below is truncated too, to 29.
      const int64_t period = static_cast<int64_t>(1e7 / kRates[d]);
      StepRow r;
      r.rowNumber = row + 1;
      r.cnt = static_cast<int32_t>(kRates[d]);
      r.drops = drop(random) ? 1 : 0;
      r.frame0 = frames[d];
      r.filetime0 = FileTime{now.ticks - period};
      r.mean = period + jitter(random) / 100;
      r.minStep = -1500 + jitter(random) / 4;
      r.maxStep = 1500 + jitter(random) / 4;
      r.disp = 600 + jitter(random) / 20;
      r.min10q = -900 + jitter(random) / 10;
      r.max10q = 900 + jitter(random) / 10;
      // Advanced after frame0 is taken, so the next row's frame0 is higher by cnt plus drops,
      // while times.csv and the window below use the new value.
      frames[d] += r.cnt + r.drops;
      Put(stats[d].get(), FormatStatRow(r));
      line += ' ';
      line += FormatFileTime(FileTime{now.ticks - 30000}, offsetMin);
      line += ';';
      line += std::to_string(frames[d]);
      line += ';';
      // 86,400 / 100 = 864, so windows open at rows 0, 864 and so on to 85,536.
      if (row % (kRows / kWindowsPerDevice) == 0)
        PutWindow(windows[d].get(), now, period, frames[d]);
    }
    Put(times.get(), line + "\n");
  }
  return true;
}
