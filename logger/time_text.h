// Time text: a clock value as the local time of day "HH:MM:SS.mmm", the form
// of every clock value in "times.csv" and in the status text; and the UTC
// instant of the journal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_time.h"

// The form, of hours, minutes, seconds and milliseconds (ints), and what the
// two functions show for a value they cannot convert, of the same width.
inline constexpr char kTimeTextFormat[] = "%02d:%02d:%02d.%03d";
inline constexpr char kNoTimeText[] = "--:--:--.---";

// The system clock (100 ns units since 1970-01-01 UTC) in local time; the
// milliseconds are rounded to the nearest (from .501 up) and held at 999.
// An instant the runtime cannot convert gives kNoTimeText.
std::string FormatWallTime(int64_t system100ns);

// A FILETIME value in local time; the milliseconds are truncated. A value
// that cannot be converted (negative, i.e. 2^63 or more as FILETIME, or
// before 1601 in local time) gives kNoTimeText, of the same width.
std::string FormatFileTime(FileTime fileTime);

// The system clock (100 ns units since 1970-01-01 UTC) as UTC in ISO 8601,
// milliseconds truncated: "2027-01-04T04:12:07.123Z", the journal's `t`.
std::string FormatUtcIso8601(int64_t system100ns);
