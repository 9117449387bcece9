// Capture-to-arrival delay of one device whose frames carry the sender's
// capture time (devices/device_server.h, ICaptureTimes): per Stat row, how
// many frames had one, the delay's minimum, median, 90 % and maximum and the
// sender clock's offset, in the device's Latency file "Latency_<name>.csv".
// Times are FILETIME, delays and offsets 100 ns units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/quantile_select.h"
#include "analysis/step_stats.h"
#include "platform/file_time.h"
#include "platform/local_time.h"
#include "platform/output_file.h"

// What a row's offset is taken against: the time source's reading of that
// row, or the system clock when the time source gave no time in it.
enum class OffsetReference { kTimeSource, kSystem };
// The reference as the file's `against` column names it: "NTP" or
// "sys_time", the names of the "times.csv" columns they come from.
std::string_view OffsetReferenceText(OffsetReference against);

// The figures of one Latency row, as the file shows them.
struct LatencyRow {
  int32_t rowNumber = 0;  // the Stat row's, which this row goes with
  FileTime filetime0;     // the Stat row's start
  int32_t captured = 0;   // frames of the row with a capture time
  // The delays (arrival - capture) and the offset; meaningful only when
  // captured > 0. Quantiles are nearest-rank: the values at the zero-based
  // ranks (n - 1) / 2 and ceil(0.9 n) - 1 of the n delays sorted.
  int64_t minDelay = 0;
  int64_t medianDelay = 0;
  int64_t p90Delay = 0;
  int64_t maxDelay = 0;
  // The sender's clock less the reference, estimated from the frame of
  // least delay as if it had taken no time: low by that frame's true
  // transit. Against the time source: less its reading's offset from the
  // system clock, which stamps the arrivals.
  int64_t offset = 0;
  OffsetReference against = OffsetReference::kTimeSource;
};

// The row as the Latency file holds it, "\n" at the end (the file makes it
// CR LF). Milliseconds with four decimals: exact in 100 ns units. A row
// without captured frames leaves the delays, the offset and its reference
// empty.
std::string FormatLatencyRow(const LatencyRow& row);
// The figures of a row that FormatLatencyRow wrote, given without its line
// end. The date and time columns are checked for form only (filetime0 stays
// 0: they show it in the writer's zone) and given in *written when asked
// for. False, with *row and *written untouched, for a line of another form.
bool ParseLatencyRow(std::string_view line, LatencyRow* row, LocalTime* written = nullptr);
// Whether `line` (without its line end) is the header a Latency file gets
// at every open.
bool IsLatencyHeader(std::string_view line);

class LatencyStats {
 public:
  LatencyStats() = default;
  LatencyStats(LatencyStats&&) noexcept = default;
  LatencyStats& operator=(LatencyStats&&) noexcept = default;
  LatencyStats(const LatencyStats&) = delete;
  LatencyStats& operator=(const LatencyStats&) = delete;

  // The device named `name` may carry capture times: from now on frames
  // with one count. Sizes the delay store to `capacity` (as the Stat
  // record's). Opens no file: the file is made at the first row that holds
  // a frame with a capture time, so a device whose frames never carry one
  // has none.
  void Enable(const std::string& name, int32_t capacity);
  bool Enabled() const { return enabled; }
  // One new frame: `arrival` its stamp's time, `capture` its capture time
  // (0: not known, left out). Allocates only when a row outgrows the store,
  // which then grows.
  void AddFrame(int64_t arrival, int64_t capture);
  // Closes the row that goes with the Stat row `stat` just written:
  // `sourceMinusSystem` is the time source's reading less the system
  // clock's at that row (none when it gave no time). Opens the file (and
  // writes its header) at the first row with a captured frame, then writes
  // the row and flushes it. Returns the row; none before the first capture
  // time, or while not enabled. Costs the selection of two ranks
  // (SelectQuantiles) over the row's delays.
  std::optional<LatencyRow> FlushRow(const StepRow& stat, std::optional<int64_t> sourceMinusSystem,
                                     QuantileScratch& scratch);
  // Closes the file; what the stream buffers reaches it.
  void Close();

 private:
  OutputFile file;
  std::string name;
  bool enabled = false;
  bool started = false;  // a row with a capture time was closed: the file was made
  std::vector<int64_t> delays;
  int32_t captured = 0;
  int64_t minDelay = 0;
  int64_t maxDelay = 0;
};
