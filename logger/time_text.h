// Time text: a clock value as the local time of day "HH:MM:SS.mmm", the form
// of every clock value in "times.csv" and in the status text. The local time
// is the instant moved by a UTC offset the caller gives: a row takes the
// offset in force at its system time once and shows every value with it, as
// FileTimeToLocalFileTime applies the bias in force now to every value. No
// row mixes zones, and the texts are the same on every OS. Also the UTC
// instant of the journal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_time.h"

// The form, of hours, minutes, seconds and milliseconds (ints), and what the
// two functions show for a value they cannot convert, of the same width.
inline constexpr char kTimeTextFormat[] = "%02d:%02d:%02d.%03d";
inline constexpr char kNoTimeText[] = "--:--:--.---";

// The system clock (100 ns units since 1970-01-01 UTC) as the time of day
// `utcOffsetMin` minutes from UTC; the milliseconds are rounded to the
// nearest (from .501 up) and held at 999. Every instant converts (before
// 1970 the second is the one the instant falls in).
std::string FormatWallTime(int64_t system100ns, int32_t utcOffsetMin);

// A FILETIME value as the time of day `utcOffsetMin` minutes from UTC; the
// milliseconds are truncated. A value that cannot be converted (negative,
// i.e. 2^63 or more as FILETIME, or moved by the offset before 1601 or to
// 2^63 or more) gives kNoTimeText, of the same width.
std::string FormatFileTime(FileTime fileTime, int32_t utcOffsetMin);

// The system clock (100 ns units since 1970-01-01 UTC) as UTC in ISO 8601,
// milliseconds truncated: "2027-01-04T04:12:07.123Z", the journal's `t`.
std::string FormatUtcIso8601(int64_t system100ns);
