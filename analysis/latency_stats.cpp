/*
 * Collects the arrival-minus-capture delays of one device's frames and turns them, row by row,
 * into figures appended to a semicolon-separated file. Enable has to come first; AddFrame then
 * stores each delay and tracks the extremes, and FlushRow selects the quantiles, derives the clock
 * offset, writes the row and starts the next one empty. FormatLatencyRow and ParseLatencyRow are
 * inverses over the same column layout, built on small append and take helpers that work in whole
 * 100 ns units, so no floating point rounds a figure.
 */
#include "analysis/latency_stats.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "analysis/device_file.h"
#include "analysis/saturate.h"
#include "platform/local_time.h"

namespace {

// The column order is shared with kRowLead, FormatLatencyRow and ParseLatencyRow; a change to one
// has to be made in all of them.
constexpr char kLatencyHeader[] =
    "#;date;time;ms;captured;min_ms;median_ms;p90_ms;max_ms;offset_ms;against\n";
constexpr char kRowLead[] = "%d;%d-%02d-%02d;%02d:%02d:%02d;%03d;%d;";
constexpr std::string_view kAgainstTimeSource = "NTP";
constexpr std::string_view kAgainstSystem = "sys_time";

// 100 ns units as milliseconds with four decimals, exactly.
void AppendMs(std::string& out, int64_t units) {
  // The sign is written apart from the digits because the whole part may be zero: -5000 units give
  // "-0.5000". Negating as unsigned gives INT64_MIN a magnitude too.
  const bool negative = units < 0;
  const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(units)
                                                : static_cast<unsigned long long>(units);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%04llu", negative ? "-" : "", magnitude / 10000,
                magnitude % 10000);
  out += text;
}

// The Take helpers consume from the front of the view what they match, so a chain of them joined
// by || stops at the first part that does not fit.
bool TakeChar(std::string_view* s, char c) {
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

template <typename Int>
bool TakeInt(std::string_view* s, Int* value) {
  // from_chars accepts leading zeros ("07" gives 7) but no blanks or plus sign, and reports a
  // number too large for Int as an error.
  const auto [next, error] = std::from_chars(s->data(), s->data() + s->size(), *value);
  if (error != std::errc() || next == s->data()) return false;
  s->remove_prefix(static_cast<size_t>(next - s->data()));
  return true;
}

// What AppendMs wrote, back in 100 ns units.
bool TakeMs(std::string_view* s, int64_t* units) {
  const bool negative = TakeChar(s, '-');
  if (s->empty() || s->front() < '0' || s->front() > '9') return false;
  uint64_t whole = 0;
  if (!TakeInt(s, &whole) || !TakeChar(s, '.') || s->size() < 4) return false;
  uint64_t fraction = 0;
  // Exactly four digits are read, so leading zeros keep their weight: "1.0050" gives 1 * 10000 +
  // 50 = 10050 units.
  for (int i = 0; i < 4; ++i) {
    const char c = (*s)[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
  }
  s->remove_prefix(4);
  // A whole part near 2^64 would overflow 64 bits when multiplied, so the range is checked in 128.
  // The negative side reaches one further, to 2^63, which lets INT64_MIN be read back.
  const unsigned __int128 magnitude = static_cast<unsigned __int128>(whole) * 10000 + fraction;
  if (magnitude > (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  *units = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(magnitude))
                    : static_cast<int64_t>(magnitude);
  return true;
}

// Zero-based nearest ranks of the median and the 90 % quantile of n values.
size_t MedianRank(size_t n) { return (n - 1) / 2; }
// Integer form of ceil(0.9 n) - 1: n = 11 gives 108 / 10 - 1 = 9. Both ranks need n of at least 1.
size_t P90Rank(size_t n) { return (9 * n + 9) / 10 - 1; }

}  // namespace

std::string_view OffsetReferenceText(OffsetReference against) {
  return against == OffsetReference::kTimeSource ? kAgainstTimeSource : kAgainstSystem;
}

std::string FormatLatencyRow(const LatencyRow& row) {
  LocalTime t;  // zeros when the conversion fails
  FileTimeToLocal(row.filetime0, &t);
  char lead[128];
  const int n = std::snprintf(lead, sizeof lead, kRowLead, row.rowNumber, t.year, t.month, t.day,
                              t.hour, t.minute, t.second, t.millisecond, row.captured);
  // snprintf returns the length it wanted, or a negative value on error; the clamp keeps the
  // string within what the buffer can hold.
  std::string text(lead, static_cast<size_t>(std::clamp(n, 0, int{sizeof lead} - 1)));
  if (row.captured <= 0) return text + ";;;;;\n";
  for (const int64_t figure :
       {row.minDelay, row.medianDelay, row.p90Delay, row.maxDelay, row.offset}) {
    AppendMs(text, figure);
    text += ';';
  }
  text += OffsetReferenceText(row.against);
  text += '\n';
  return text;
}

// Parses into a local row and assigns the outputs only once the whole line has matched.
bool ParseLatencyRow(std::string_view line, LatencyRow* row, LocalTime* written) {
  LatencyRow r;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!TakeInt(&line, &r.rowNumber) || !TakeChar(&line, ';') || !TakeInt(&line, &year) ||
      !TakeChar(&line, '-') || !TakeInt(&line, &month) || !TakeChar(&line, '-') ||
      !TakeInt(&line, &day) || !TakeChar(&line, ';') || !TakeInt(&line, &hour) ||
      !TakeChar(&line, ':') || !TakeInt(&line, &minute) || !TakeChar(&line, ':') ||
      !TakeInt(&line, &second) || !TakeChar(&line, ';') || !TakeInt(&line, &ms) ||
      !TakeChar(&line, ';') || !TakeInt(&line, &r.captured) || !TakeChar(&line, ';')) {
    return false;
  }
  // The date and time for form only: a time the writer could not convert
  // is written as zeros.
  if (r.captured < 0) return false;
  if (r.captured == 0) {
    if (line != ";;;;;") return false;
  } else {
    for (int64_t* figure : {&r.minDelay, &r.medianDelay, &r.p90Delay, &r.maxDelay, &r.offset}) {
      if (!TakeMs(&line, figure) || !TakeChar(&line, ';')) return false;
    }
    // Compares all that is left of the line, so trailing text makes the row fail.
    if (line == kAgainstTimeSource) {
      r.against = OffsetReference::kTimeSource;
    } else if (line == kAgainstSystem) {
      r.against = OffsetReference::kSystem;
    } else {
      return false;
    }
  }
  *row = r;
  if (written) *written = {year, month, day, hour, minute, second, ms};
  return true;
}

bool IsLatencyHeader(std::string_view line) {
  // Two less than the array's size: the terminating zero and the newline.
  return line == std::string_view(kLatencyHeader, sizeof kLatencyHeader - 2);
}

void LatencyStats::Enable(const std::string& deviceName, int32_t capacity) {
  name = deviceName;
  enabled = true;
  // Resized rather than reserved, since AddFrame writes by index; `captured`, not the vector's
  // size, tells how many entries are valid.
  delays.resize(static_cast<size_t>(std::max<int32_t>(capacity, 0)));
  captured = 0;
}

void LatencyStats::AddFrame(int64_t arrival, int64_t capture) {
  if (!enabled || capture == 0) return;
  // The server is outside input: any two times, their difference saturated.
  const int64_t delay = Saturate(__int128{arrival} - capture);
  // Doubles the store, with 64 as the least size so that a capacity of 0 can grow.
  if (static_cast<size_t>(captured) == delays.size()) {
    delays.resize(std::max<size_t>(delays.size() * 2, 64));
  }
  // The first frame of a row overwrites the previous row's extremes, which is why FlushRow need
  // only reset `captured`.
  if (captured == 0) {
    minDelay = delay;
    maxDelay = delay;
  } else {
    minDelay = std::min(minDelay, delay);
    maxDelay = std::max(maxDelay, delay);
  }
  delays[static_cast<size_t>(captured)] = delay;
  // A row of more than INT32_MAX frames is not a row of a minute's period.
  if (captured < INT32_MAX) ++captured;
}

std::optional<LatencyRow> LatencyStats::FlushRow(const StepRow& stat,
                                                 std::optional<int64_t> sourceMinusSystem,
                                                 QuantileScratch& scratch) {
  // Once a row with captures has been closed, later rows without any are still written, with empty
  // figures.
  if (!enabled || (!started && captured == 0)) return std::nullopt;
  LatencyRow row;
  row.rowNumber = stat.rowNumber;
  row.filetime0 = stat.filetime0;
  row.captured = captured;
  if (captured > 0) {
    const size_t n = static_cast<size_t>(captured);
    const size_t lo = MedianRank(n);
    const size_t hi = P90Rank(n);
    // SelectQuantiles requires lo < hi, which holds from two frames on: n = 2 gives ranks 0 and 1.
    if (lo < hi) {
      const QuantilePair q = SelectQuantiles(delays.data(), n, lo, hi, minDelay, maxDelay, scratch);
      row.medianDelay = q.low;
      row.p90Delay = q.high;
    } else {
      row.medianDelay = delays[0];  // a single frame
      row.p90Delay = delays[0];
    }
    row.minDelay = minDelay;
    row.maxDelay = maxDelay;
    // The least delay is the sample least bent by the network: its capture
    // time less its arrival is the sender clock's offset from the system's.
    __int128 offset = -__int128{minDelay};
    row.against = OffsetReference::kSystem;
    if (sourceMinusSystem) {
      // (sender - system) - (source - system) leaves sender - source. A least delay of -30000
      // units with a source 10000 ahead gives 30000 - 10000 = 20000, written as "2.0000".
      offset -= *sourceMinusSystem;
      row.against = OffsetReference::kTimeSource;
    }
    row.offset = Saturate(offset);
  }
  if (!started) {
    // Set before the open is tried, so a failure is not retried; rows are then still returned to
    // the caller, just not written.
    started = true;
    // Once: a file that cannot be made is said once, not at every row.
    if (OpenDeviceFile(file, LatencyFileName(name), name)) file.Write(kLatencyHeader);
  }
  if (file.IsOpen()) {
    file.Write(FormatLatencyRow(row));
    file.Flush();
  }
  captured = 0;
  return row;
}

// Leaves `started` set, so a later FlushRow does not open the file again.
void LatencyStats::Close() { file.Close(); }
