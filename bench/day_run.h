// A day's run folder for the report's speed figure: 24 hours at a 1 s
// period, a time source and 8 devices (86,400 rows in "times.csv" and in
// each Stat file) and 100 step-over windows per device, written as the
// logger writes them. Takes a few seconds.
#pragma once

#include <string>

// Writes the files into `dir`, which must exist; false when one cannot be
// written.
bool WriteDayRun(const std::string& dir);
