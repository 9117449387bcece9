// The run report as plain text, for standard output: what could not be
// used, then the clocks of each "times.csv" run, then each device.
#pragma once

#include <string>

#include "report/run_folder.h"
#include "report/run_summary.h"

std::string SummaryText(const RunFolder& folder, const RunSummary& summary);

// Helpers shared with the page: "HH:MM:SS.mmm" of a time of day in ms (the
// logger's, as the files hold it).
std::string TimeOfDayText(int64_t msOfDay);
// "+50.3 ± 4.1 ppm": as many digits as the uncertainty allows, and the
// seconds of data when under kShortFitSeconds.
std::string MeasuredText(const Measured& m, const char* unit);
// Drops over frames and drops; 0 without either.
double DropRate(const DeviceSummary& d);
