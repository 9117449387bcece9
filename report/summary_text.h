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
// The drops that are the device's (or its network's): all but those the
// host lost (Tiklo's stalls, its kernel's full buffers), as the journal
// tells them; and their share, as DropRate.
int64_t DeviceDrops(const DeviceSummary& d);
double DeviceDropRate(const DeviceSummary& d);
// "1 drop", "2 drops": a count and its noun, plural unless 1.
std::string CountText(int64_t n, const char* noun);
// A rate of `part` in `whole` as text: "0.217 %", "0 %", and where three
// decimals would show none, its significant digits: "19 in 15,000,000".
std::string ShareText(int64_t part, int64_t whole);

// What a folder without its journal cannot tell (in the text and the JSON).
inline constexpr const char* kKnownOnlyFromJournal[] = {
    "why frames were lost: every drop's cause is unknown",
    "Tiklo's stalls, beyond the gaps between rows",
    "the logger's zone: zone changes, no time and no frame yet are read from the files",
    "source errors, stale time, failed writes and other events"};
