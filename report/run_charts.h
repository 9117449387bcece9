// What the report page draws of a run, gathered while the rows stream by:
// each series cut into at most kChartPoints points of equal numbers of
// rows, each point keeping the mean and the extremes of the rows it stands
// for. Memory: points, not rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "report/run_files.h"

constexpr size_t kChartPoints = 1500;

// Rows per point, for a series of `rows` rows.
size_t RowsPerPoint(size_t rows);

// A value with the extremes of the rows it stands for, ms.
struct Band {
  double low = INFINITY;
  double sum = 0;
  double weight = 0;
  double high = -INFINITY;

  void Add(double lowValue, double value, double highValue, double w = 1);
  bool Empty() const { return weight <= 0; }
};

// A point of a device's steps.
struct StepPoint {
  int64_t x = 0;       // chart time of its first row (see WrittenMs)
  Band steps;          // smallest to largest step about the mean
  Band quantiles;      // the 10 % quantiles about the mean
  int64_t lost = 0;    // frames its rows' drop events lost
  std::string events;  // those events listed in the summary, as text
};

// One run of a device's Stat file.
struct StepRunChart {
  int headerLine = 0;
  size_t rows = 0;
  int64_t firstWrittenMs = 0;  // its first row's date and time, as WrittenMs
  std::vector<StepPoint> points;
};

// A point of a device's capture-to-arrival delays.
struct LatencyPoint {
  int64_t x = 0;  // chart time of its first row (see WrittenMs)
  Band delay;     // least to greatest delay, the rows' medians between, ms
};

// One run of a device's Latency file.
struct LatencyRunChart {
  int headerLine = 0;
  size_t rows = 0;
  std::vector<LatencyPoint> points;
};

// A point of a run's clocks, ms, zone changes taken out.
struct ClockPoint {
  int64_t sinceFirstMs = 0;  // its first row on the monotonic clock, from the run's first row
  Band offset;               // time source - system time
  Band system;               // system time - monotonic, from the first row
  Band timeSource;           // time source - monotonic, from its first time
  Band tick;                 // tick counter - monotonic, from the first row
};

struct RunCharts {
  std::vector<std::vector<ClockPoint>> clocks;             // per "times.csv" run
  std::map<std::string, std::vector<StepRunChart>> steps;  // by device key, per Stat run
  // By device key, per run of its Latency file (which a run without a
  // capture time does not have).
  std::map<std::string, std::vector<LatencyRunChart>> latency;
};

// Times on the charts are milliseconds on a time line whose labels, read
// as UTC, are the logger's local time as written.
int64_t WrittenMs(const WrittenTime& t);
int64_t FileTimeMs(FileTime t);
int64_t FloorDiv(int64_t a, int64_t b);
