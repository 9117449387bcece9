// Tiklo's output files read back: "times.csv", Stat files and step-over
// files. Each reader takes a file's lines as they come (a text in memory, or
// a file read in chunks) and hands every row it keeps to a sink, one at a
// time, so that memory holds what the sink keeps and not the file. It
// reports every line it cannot use as "FILE:LINE: what" in *problems, going
// on with the rest (a figure that cannot be a time or a count, a row out of
// order): a last line without a line end (the writer was stopped in the
// middle of it) and rows under a header it does not know are left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/step_stats.h"
#include "platform/local_time.h"

// Figures a file can hold but no run can: a row holding one is named and
// left out, so that the report's arithmetic stays within 64 bits.
constexpr int64_t kMaxClockMs = 3'155'760'000'000;  // 100 years, in ms
constexpr int64_t kMaxCount = int64_t{1} << 53;     // frame numbers: exact as doubles
constexpr int64_t kMaxFileTime = int64_t{1} << 62;  // 100 ns units since 1601
constexpr int64_t kMaxStep = 100'000'000'000;       // 10,000 s in 100 ns units

// What one file's reader reports: its first kProblemsPerFile lines one by
// one ("FILE:LINE: what"), then, once the reader goes, how many more.
class FileProblems {
 public:
  static constexpr int kProblemsPerFile = 20;
  // Both must outlive the object.
  FileProblems(const std::string& fileName, std::vector<std::string>* problems);
  FileProblems(const FileProblems&) = delete;
  FileProblems& operator=(const FileProblems&) = delete;
  ~FileProblems();
  void Add(int line, const std::string& what);

 private:
  const std::string& fileName;
  std::vector<std::string>* problems;
  int count = 0;
};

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
  // "" while none; else what failed (opening or reading), which ended the lines.
  virtual const std::string& Error() const;
};
constexpr size_t kMaxLineBytes = 1 << 20;

// The lines of `text`, which must outlive the source.
class TextLines : public LineSource {
 public:
  TextLines(std::string_view text, const std::string& fileName, std::vector<std::string>* problems);
  bool Next(TextLine* line) override;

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
  const std::string& Error() const override { return error; }

 private:
  bool Fill();

  std::FILE* file = nullptr;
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
  // gave no time (a gap): its cell holds the no-time text or what the
  // logger's zone made of FILETIME 0 (TimesHeader::noTimeMs; a true time of
  // exactly that text reads as a gap too).
  int32_t ntpMs = -1;
};

// The header line a run of "times.csv" wrote first.
struct TimesHeader {
  int headerLine = 0;
  bool hasTimeSource = false;
  std::vector<std::string> deviceLabels;  // as the header names them
  // The time source's cell, as ms of the day, that the logger's zone makes
  // of FILETIME 0 ("no time"); -1 when not known. The journal's zone tells
  // it; else the quick look takes the cell that most rows of the run repeat
  // (a time source's true time never repeats from row to row), never the
  // reading machine's zone.
  int32_t noTimeMs = -1;
  // The system time of its first row, ms of the day (the quick look's); -1
  // without rows.
  int32_t firstSystemMs = -1;
};

// What a reader hands on of "times.csv": each run's header, then the rows
// kept under it, in file order.
class TimesSink {
 public:
  virtual ~TimesSink() = default;
  virtual void Header(const TimesHeader& header) = 0;
  // `cells`: one per device of the header, valid during the call.
  virtual void Row(const TimesRow& row, const DeviceCell* cells) = 0;
};

// `known`: each run's header as the quick look (and the journal) found it,
// for its no-time cell; runs past its end have none.
void ReadTimesLines(LineSource& lines, const std::string& fileName,
                    std::vector<std::string>* problems, TimesSink* sink,
                    const std::vector<TimesHeader>& known);

// How many rows a run holds and where its monotonic clock starts and ends:
// what the figures of a run need before its rows come.
struct RunShape {
  size_t rows = 0;
  int64_t firstSteadyMs = 0;  // "times.csv" only
  int64_t lastSteadyMs = 0;
  bool operator==(const RunShape&) const = default;
};

// The shape of each run of "times.csv" or of a Stat file, from a quick look
// at each line (headers, and the monotonic clock of rows): the rows a
// reader keeps, as long as no line is faulty. Costs a line split per line.
// Each run's header of "times.csv" into *headers (as the reader finds them).
std::vector<RunShape> GuessTimesShapes(LineSource& lines, std::vector<TimesHeader>* headers);
std::vector<RunShape> GuessStatShapes(LineSource& lines);

// One run of "times.csv" held whole (its no-time cell found as the quick
// look finds it): for small texts (tests) only.
struct TimesRun : TimesHeader {
  std::vector<TimesRow> rows;
  std::vector<DeviceCell> cells;  // per row, one per device: rows x devices
};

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
// The date and time columns a device file's row wrote, as a WrittenTime;
// false for a date and time no row can have been written at.
bool ToWrittenTime(const LocalTime& t, WrittenTime* written);

// What a reader hands on of a Stat file: each run's header line, then the
// rows kept under it with the date and time each row wrote.
class StatSink {
 public:
  virtual ~StatSink() = default;
  virtual void Header(int headerLine) = 0;
  // `line`: its line in the file.
  virtual void Row(const StepRow& row, const WrittenTime& written, int line) = 0;
};

void ReadStatLines(LineSource& lines, const std::string& fileName,
                   std::vector<std::string>* problems, StatSink* sink);

// One run of a Stat file held whole: for small texts (tests) only.
struct StatRun {
  int headerLine = 0;
  std::vector<StepRow> rows;
  std::vector<WrittenTime> written;  // per row, its date and time columns
};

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

// What a reader hands on of a step-over file: each window (its header,
// without stamps), then its stamps.
class StepOverSink {
 public:
  virtual ~StepOverSink() = default;
  virtual void Window(const StepOverWindow& header) = 0;
  virtual void Stamp(const CapturedStamp& stamp) = 0;
};

void ReadStepOverLines(LineSource& lines, const std::string& fileName,
                       std::vector<std::string>* problems, StepOverSink* sink);

// A step-over file's windows held whole: for small texts (tests) only.
std::vector<StepOverWindow> ParseStepOverFile(std::string_view text, const std::string& fileName,
                                              std::vector<std::string>* problems);
