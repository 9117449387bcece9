// The run report as one self-contained HTML page: the summary text, and
// charts drawn by the charting library inlined into the page (no network
// needed): per device the step band over time with drops marked, per
// "times.csv" run the clocks against each other with jumps marked, per
// step-over file the steps of a chosen window. Long runs are cut to at most
// kChartPoints points per chart, each keeping the extremes of the rows it
// stands for.
#pragma once

#include <cstddef>
#include <string>

#include "report/run_folder.h"
#include "report/run_summary.h"

constexpr size_t kChartPoints = 1500;

std::string ReportPage(const RunFolder& folder, const RunSummary& summary,
                       const std::string& summaryText);
