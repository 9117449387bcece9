// The figures of a device's Latency file over all its runs: the delay from
// capture to arrival over the rows, and the sender clock's offset and drift
// per stretch, fitted by least squares (stretch_fit.h). Streamed: memory
// holds the figures, the stretches kept (kept_list.h) and the chart's
// points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_charts.h"
#include "report/run_folder.h"
#include "report/stretch_fit.h"

// Rows of the sender clock's offsets against one reference, unbroken: a
// stretch ends at a step of the sender's clock or its mapping lost (the
// journal's `sender_clock`; the row during which it happened is left out),
// at a row without captured frames, at rows missing, at a change of the
// reference and at the end of a run.
struct SenderStretch {
  std::string from;  // its first row's local date and time, as written
  std::string to;    // its last row's
  size_t rows = 0;
  std::string against;               // "NTP" or "sys_time", as the rows say
  std::optional<Measured> offsetMs;  // at its middle (the mean of its rows)
  std::optional<Measured> driftPpm;  // the sender's clock's rate against the reference
};

struct LatencySummary {
  std::string file;
  size_t runs = 0;
  size_t rows = 0;
  size_t rowsWithout = 0;  // rows without a captured frame
  int64_t captured = 0;    // frames with a capture time
  // Over the rows with captured frames, ms: the least of their minimums,
  // the median of their medians and that of their 90 % figures (each row
  // weighted by its frames: no median of the run's frames, which the file
  // does not hold), the greatest of their maximums. Meaningful when
  // captured > 0.
  double minMs = 0;
  double medianMs = 0;
  double p90Ms = 0;
  double maxMs = 0;
  // The last stretch's offset: where the sender's clock stood as the
  // files end. None when no stretch had enough rows.
  std::optional<Measured> offsetMs;
  std::string offsetAgainst;         // the last stretch's reference
  std::optional<Measured> driftPpm;  // one slope over every stretch
  std::vector<SenderStretch> stretches;
  size_t stretchesLeftOut = 0;
};

// Reads the Latency file `name` of `files` into *s (whose file is set),
// its runs' charts into *charts and the lines it cannot use into
// *problems. `breaks`: when the sender's clock stepped or its mapping was
// lost, on the files' time line (WrittenMs), in any order. Costs a quick
// look for the runs' rows and one pass.
void SummariseLatency(const RunFiles& files, const std::string& name, std::vector<int64_t> breaks,
                      LatencySummary* s, std::vector<LatencyRunChart>* charts,
                      std::vector<std::string>* problems);
