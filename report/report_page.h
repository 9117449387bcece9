// The run report as one self-contained HTML page: the summary text, and
// charts drawn by the charting library inlined into the page (no network
// needed). Per run of the logger, one after the other, on a time-of-day
// axis in the logger's local time as written: the clocks against each
// other with jumps, time source gaps and zone changes marked, then per
// device the step band over time with its silences and its drop events
// drawn with their size. The charts of a run keep one time range when
// zoomed. Per step-over file the steps of a chosen window. Long runs are
// cut to at most kChartPoints points per chart (run_charts.h), each keeping
// the extremes of the rows it stands for as a band. A value axis follows
// the bulk of its chart's points when some lie far beyond it (those marked
// at its edge); a run over more than one day has dates on its time axis.
// Once every chart is drawn the page's body holds data-drawn-ms, the
// browser's time from opening the page to its load event.
#pragma once

#include <string>

#include "report/run_summary.h"

std::string ReportPage(const RunReport& report, const std::string& summaryText);
