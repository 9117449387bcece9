// Tiklo's output files read back: "times.csv", Stat files and step-over
// files. Each parser takes a file's lines as they come (a text in memory, or
// a file read in chunks, so that memory holds the rows kept and not the
// file) and reports every line it
// cannot use as "FILE:LINE: what" in *problems, going on with the rest
// (a figure that cannot be a time or a count, a row out of order):
// a last line without a line end (the writer was stopped in the middle of
// it) and rows under a header it does not know are left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/step_stats.h"

// Figures a file can hold but no run can: a row holding one is named and
// left out, so that the report's arithmetic stays within 64 bits.
constexpr int64_t kMaxClockMs = 3'155'760'000'000;  // 100 years, in ms
constexpr int64_t kMaxCount = int64_t{1} << 53;     // frame numbers: exact as doubles
constexpr int64_t kMaxFileTime = int64_t{1} << 62;  // 100 ns units since 1601
constexpr int64_t kMaxStep = 100'000'000'000;       // 10,000 s in 100 ns units

// One line of a file, its line end ("\n" or "\r\n") taken off.
struct TextLine {
  int number = 0;  // from 1
  std::string_view text;
};

// Where a parser's lines come from. A last line without "\n" is left out
// and reported; so is a line longer than kMaxLineBytes.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, valid until the next call; false at the end.
  virtual bool Next(TextLine* line) = 0;
  // The bytes it holds, as far as known: parsers reserve room for the rows.
  virtual size_t Bytes() const = 0;
};
constexpr size_t kMaxLineBytes = 1 << 20;

// The lines of `text`, which must outlive the source.
class TextLines : public LineSource {
 public:
  TextLines(std::string_view text, const std::string& fileName, std::vector<std::string>* problems);
  bool Next(TextLine* line) override;
  size_t Bytes() const override { return rest.size(); }

 private:
  std::string_view rest;
  const std::string& fileName;
  std::vector<std::string>* problems;
  int number = 0;
};

// The lines of a file, read 64 KiB at a time: memory holds one chunk and
// the longest line. A read error ends the lines; Error() then tells it.
class FileLines : public LineSource {
 public:
  FileLines(const std::string& path, const std::string& fileName,
            std::vector<std::string>* problems);
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;
  ~FileLines() override;
  bool Next(TextLine* line) override;
  size_t Bytes() const override { return bytes; }
  // "" while none; else what failed (opening or reading).
  const std::string& Error() const { return error; }

 private:
  bool Fill();

  std::FILE* file = nullptr;
  size_t bytes = 0;
  const std::string& fileName;
  std::vector<std::string>* problems;
  std::string buffer;
  size_t at = 0;  // the next line's start in buffer
  bool ended = false;
  int number = 0;
  std::string error;
};

// "HH:MM:SS.mmm" as milliseconds of the day; -1 for any other text.
int32_t ParseTimeText(std::string_view text);

// One device's column pair in a "times.csv" row.
struct DeviceCell {
  int32_t ms = 0;     // time of its last frame, milliseconds of the local day
  int64_t frame = 0;  // its last frame number
};

struct TimesRow {
  int line = 0;
  int64_t tickMs = 0;    // the elapsed tick total
  int64_t steadyMs = 0;  // the monotonic clock since set-up
  int32_t systemMs = 0;  // the system time, milliseconds of the local day
  // The time source's, likewise; -1 without one, and in a row where it
  // gave no time (a gap): its cell holds what the logger writes for
  // FILETIME 0, the no-time text or, in a zone east of UTC, the zone's
  // offset as a time of day (a true time of exactly that text reads as a
  // gap too).
  int32_t ntpMs = -1;
};

// One run's rows of "times.csv", under the header line it wrote first.
struct TimesRun {
  int headerLine = 0;
  bool hasTimeSource = false;
  std::vector<std::string> deviceLabels;  // as the header names them
  std::vector<TimesRow> rows;
  std::vector<DeviceCell> cells;  // per row, one per device: rows x devices
};

std::vector<TimesRun> ParseTimesLines(LineSource& lines, const std::string& fileName,
                                      std::vector<std::string>* problems);
std::vector<TimesRun> ParseTimesFile(std::string_view text, const std::string& fileName,
                                     std::vector<std::string>* problems);

// One run's rows of a Stat file, under the header its open wrote.
// A local date and time as a file wrote it (the logger's zone).
struct WrittenTime {
  int16_t year = 0;
  int8_t month = 0;
  int8_t day = 0;
  int32_t msOfDay = 0;
};

// "YYYY-MM-DD HH:MM:SS.mmm".
std::string WrittenTimeText(WrittenTime t);

struct StatRun {
  int headerLine = 0;
  std::vector<StepRow> rows;
  std::vector<WrittenTime> written;  // per row, its date and time columns
};

std::vector<StatRun> ParseStatLines(LineSource& lines, const std::string& fileName,
                                    std::vector<std::string>* problems);
std::vector<StatRun> ParseStatFile(std::string_view text, const std::string& fileName,
                                   std::vector<std::string>* problems);

struct CapturedStamp {
  int64_t frame = 0;
  int64_t time = 0;  // FILETIME, 100 ns units
  int64_t perf = 0;
};

// One window of a step-over file.
struct StepOverWindow {
  int headerLine = 0;
  std::string opened;  // local date and time of the stamp that opened it, as written
  std::vector<CapturedStamp> stamps;
};

std::vector<StepOverWindow> ParseStepOverLines(LineSource& lines, const std::string& fileName,
                                               std::vector<std::string>* problems);
std::vector<StepOverWindow> ParseStepOverFile(std::string_view text, const std::string& fileName,
                                              std::vector<std::string>* problems);
