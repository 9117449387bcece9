/*
 * Turns the logger's text files into typed rows: a line source hands out numbered lines, a reader
 * tells headers from rows, parses and checks them, and passes what it keeps to a sink. Lines that
 * do not fit are reported with their number and the reading goes on. A clock file is best read
 * twice, since the cell that stands for "no time" shows only once a run's rows have been counted:
 * the shape guess finds it, and its headers are then given to the reader. The functions that take
 * a whole text join these steps, with collectors as sinks.
 */
#include "report/run_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "logger/time_text.h"

namespace {

// Moves the view only on a match, so a caller can try one literal and then another. substr clamps
// at the end, so a line shorter than the literal simply does not match.
bool TakeLiteral(std::string_view* s, std::string_view literal) {
  if (s->substr(0, literal.size()) != literal) return false;
  s->remove_prefix(literal.size());
  return true;
}

// A decimal integer (a '-' may lead) followed by `end`.
template <typename Int>
bool TakeNumber(std::string_view* s, Int* value, char end) {
  // from_chars takes no leading blank or '+', which is why the blanks between columns are taken as
  // literals by the callers. "12;5" with end ';' gives 12 and leaves "5". On a wrong end character
  // the view stays put, but *value may already be written.
  const char* first = s->data();
  const char* last = first + s->size();
  const auto [next, error] = std::from_chars(first, last, *value);
  if (error != std::errc() || next == last || *next != end) return false;
  s->remove_prefix(static_cast<size_t>(next - first) + 1);
  return true;
}

// The figure of `what` when it lies in [low, high]; else a problem.
template <typename Int>
bool Within(Int value, int64_t low, int64_t high, const char* what, std::string* problem) {
  // *problem is written only on failure, so a chain of checks joined by && stops at, and keeps,
  // the first figure that is out of range.
  if (value >= low && value <= high) return true;
  *problem = std::string(what) + " " + std::to_string(value) + " cannot be (" +
             std::to_string(low) + " to " + std::to_string(high) + ")";
  return false;
}

// A time text followed by ';'.
bool TakeTime(std::string_view* s, int32_t* ms) {
  // The width of a time cell, without the terminating zero of the array.
  constexpr size_t kTimeText = sizeof kNoTimeText - 1;
  // The text must be longer than the cell, so that the index of the ';' after it exists.
  if (s->size() <= kTimeText || (*s)[kTimeText] != ';') return false;
  *ms = ParseTimeText(s->substr(0, kTimeText));
  if (*ms < 0) return false;
  s->remove_prefix(kTimeText + 1);
  return true;
}

// The time source's cell followed by ';': -1 in *ms for no time.
bool TakeSourceTime(std::string_view* s, int32_t noTimeMs, int32_t* ms) {
  // Two spellings mean no time: the fixed text, and the time of day that the run repeats while the
  // source has no answer.
  if (TakeLiteral(s, std::string(kNoTimeText) + ";")) {
    *ms = -1;
    return true;
  }
  if (!TakeTime(s, ms)) return false;
  // With noTimeMs at -1 nothing matches here, because TakeTime succeeds only with a value of 0 or
  // more.
  if (*ms == noTimeMs) *ms = -1;
  return true;
}

// Ends in a blank of its own; each column after it starts with another, which the parser below
// relies on.
constexpr std::string_view kTimesHeader = "GetTickCount;steady;sys_time; ";

// On false, *run may already hold labels from the first part of the line, so callers pass a fresh
// header and drop it on failure.
bool ParseTimesHeader(std::string_view line, TimesHeader* run) {
  if (!TakeLiteral(&line, kTimesHeader)) return false;
  // " NTP;" is the time source's column unless "#;" follows: then it is a
  // device named NTP.
  if (line.substr(0, 5) == " NTP;" && line.substr(5, 2) != "#;") {
    run->hasTimeSource = true;
    line.remove_prefix(5);
  }
  while (!line.empty()) {
    if (line[0] != ' ') return false;
    // A device takes two columns, its label and "#". For " CamA;#;" the semicolon is at 5, the
    // label is the 4 characters from 1, and 8 characters are removed.
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos || line.substr(semicolon, 3) != ";#;") return false;
    run->deviceLabels.emplace_back(line.substr(1, semicolon - 1));
    line.remove_prefix(semicolon + 3);
  }
  return true;
}

// A row of `header`'s columns; its cells into `cells` (one per device).
bool ParseTimesRow(std::string_view line, int32_t noTimeMs, const TimesHeader& header,
                   TimesRow* row, DeviceCell* cells) {
  // Cells are filled as the line is read, so after a false return they may mix this row with the
  // one before. Callers use them only after true.
  if (!TakeNumber(&line, &row->tickMs, ';') || !TakeNumber(&line, &row->steadyMs, ';') ||
      !TakeTime(&line, &row->systemMs)) {
    return false;
  }
  if (header.hasTimeSource &&
      !(TakeLiteral(&line, " ") && TakeSourceTime(&line, noTimeMs, &row->ntpMs))) {
    return false;
  }
  for (size_t i = 0; i < header.deviceLabels.size(); ++i) {
    DeviceCell& cell = cells[i];
    if (!TakeLiteral(&line, " ") || !TakeTime(&line, &cell.ms) ||
        !TakeNumber(&line, &cell.frame, ';')) {
      return false;
    }
  }
  // Text left over after the last column means that the row belongs to another layout.
  return line.empty();
}

// "#;frame;time;perf;YYYY-MM-DD_HH:MM:SS.mmm;" and 23 hyphens.
bool ParseWindowHeader(std::string_view line, std::string* opened) {
  constexpr std::string_view kLead = "#;frame;time;perf;";
  constexpr std::string_view kTail = ";-----------------------";
  constexpr size_t kStamp = 23;
  // The exact length is checked first, so the fixed positions used below all exist.
  if (line.size() != kLead.size() + kStamp + kTail.size() || !TakeLiteral(&line, kLead) ||
      line.substr(kStamp) != kTail) {
    return false;
  }
  const std::string_view stamp = line.substr(0, kStamp);
  for (size_t i = 0; i < kStamp; ++i) {
    const char c = stamp[i];
    // The pattern a character must match by its position; '0' stands for any digit. Only the form
    // is tested, and the stamp is kept as text.
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? '_'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? '.'
                                               : '0';
    if (expected == '0' ? (c < '0' || c > '9') : c != expected) return false;
  }
  *opened = std::string(stamp);
  return true;
}

// The leading number has to be there but is not kept. Figures out of range make this return false
// as well, and the text of the problem is dropped, so the reader reports such a line like any
// other that is not a stamp.
bool ParseStampLine(std::string_view line, CapturedStamp* stamp) {
  int32_t number = 0;
  std::string problem;
  return TakeNumber(&line, &number, ';') && TakeNumber(&line, &stamp->frame, ';') &&
         TakeNumber(&line, &stamp->time, ';') && TakeNumber(&line, &stamp->perf, ';') &&
         line.empty() && Within(stamp->frame, 0, kMaxCount, "", &problem) &&
         Within(stamp->time, 0, kMaxFileTime, "", &problem) &&
         Within(stamp->perf, 0, kMaxFileTime, "", &problem);
}

// A decimal integer that ends the line.
template <typename Int>
bool TakeLastNumber(std::string_view* s, Int* value) {
  // The last column has no ';' after it, so the number must reach exactly to the end of the line.
  const char* first = s->data();
  const char* last = first + s->size();
  const auto [next, error] = std::from_chars(first, last, *value);
  if (error != std::errc() || next != last || next == first) return false;
  s->remove_prefix(s->size());
  return true;
}

}  // namespace

// The limits also keep the narrowing casts exact: 30827 fits int16_t, and 12 and 31 fit int8_t.
// 01:02:03.004 becomes ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004 ms of the day. *written is
// untouched on false.
bool ToWrittenTime(const LocalTime& t, WrittenTime* written) {
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 ||
      t.second > 59 || t.millisecond < 0 || t.millisecond > 999) {
    return false;
  }
  *written = {static_cast<int16_t>(t.year), static_cast<int8_t>(t.month),
              static_cast<int8_t>(t.day),
              ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond};
  return true;
}

namespace {

// A Stat row as its writer formats it, with the date and time it wrote.
bool ParseStatLine(std::string_view line, StepRow* row, WrittenTime* written) {
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // Filled apart from *row, so that a line that fails halfway leaves the caller's row as it was.
  StepRow r;
  int64_t ticks = 0;
  if (!TakeNumber(&line, &r.rowNumber, ';') || !TakeNumber(&line, &year, '-') ||
      !TakeNumber(&line, &month, '-') || !TakeNumber(&line, &day, ';') ||
      !TakeNumber(&line, &hour, ':') || !TakeNumber(&line, &minute, ':') ||
      !TakeNumber(&line, &second, ';') || !TakeNumber(&line, &ms, ';') ||
      !TakeLiteral(&line, " ") || !TakeNumber(&line, &r.cnt, ';') ||
      !TakeNumber(&line, &r.drops, ';') || !TakeLiteral(&line, " ") ||
      !TakeNumber(&line, &r.frame0, ';') || !TakeNumber(&line, &ticks, ';') ||
      !TakeLiteral(&line, " ") || !TakeNumber(&line, &r.mean, ';') ||
      !TakeNumber(&line, &r.minStep, ';') || !TakeNumber(&line, &r.maxStep, ';') ||
      !TakeNumber(&line, &r.disp, ';') || !TakeNumber(&line, &r.min10q, ';') ||
      !TakeLastNumber(&line, &r.max10q)) {
    return false;
  }
  // The fields were read as plain integers, and a '-' may lead each; a month of 13 or a negative
  // hour is turned down only here.
  if (!ToWrittenTime({year, month, day, hour, minute, second, ms}, written)) return false;
  r.filetime0 = FileTime{ticks};
  *row = r;
  return true;
}

// What in a Stat row cannot be a count or a time; "" when all can.
std::string StatRowProblem(const StepRow& r) {
  // The first figure out of range ends the chain, so p names one problem at most. The step
  // extremes and quantiles may be negative, the mean and the dispersion may not.
  std::string p;
  (void)(Within(r.rowNumber, 1, INT32_MAX, "row number", &p) &&
         Within(r.cnt, 0, INT32_MAX, "step count", &p) &&
         Within(r.drops, 0, INT32_MAX, "drop count", &p) &&
         Within(r.frame0, 0, kMaxCount, "frame number", &p) &&
         Within(r.filetime0.ticks, 0, kMaxFileTime, "time", &p) &&
         Within(r.mean, 0, kMaxStep, "mean step", &p) &&
         Within(r.minStep, -kMaxStep, kMaxStep, "smallest step", &p) &&
         Within(r.maxStep, -kMaxStep, kMaxStep, "largest step", &p) &&
         Within(r.disp, 0, kMaxStep, "dispersion", &p) &&
         Within(r.min10q, -kMaxStep, kMaxStep, "lower quantile", &p) &&
         Within(r.max10q, -kMaxStep, kMaxStep, "upper quantile", &p));
  return p;
}

// The times of day need no check here: ParseTimeText has already limited them to one day.
std::string TimesRowProblem(const TimesRow& row, const std::vector<DeviceCell>& cells) {
  std::string p;
  if (!Within(row.tickMs, 0, kMaxClockMs, "tick count", &p) ||
      !Within(row.steadyMs, 0, kMaxClockMs, "monotonic clock", &p)) {
    return p;
  }
  for (const DeviceCell& cell : cells) {
    if (!Within(cell.frame, 0, kMaxCount, "frame number", &p)) return p;
  }
  return p;
}

// The monotonic clock of a row, its second figure; none for a line that
// does not start as a row does.
std::optional<int64_t> SteadyOfRow(std::string_view line) {
  const size_t semicolon = line.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  line.remove_prefix(semicolon + 1);
  int64_t steadyMs = 0;
  if (!TakeNumber(&line, &steadyMs, ';')) return std::nullopt;
  return steadyMs;
}

// Collects what a reader hands on, for the functions that hold files whole.
class TimesCollector : public TimesSink {
 public:
  void Header(const TimesHeader& header) override { runs.push_back({header, {}, {}}); }
  void Row(const TimesRow& row, const DeviceCell* cells) override {
    // Cells of all rows lie in one flat vector: those of row r start at r times the number of
    // device labels. The readers call Header before any Row, so back() exists.
    runs.back().rows.push_back(row);
    runs.back().cells.insert(runs.back().cells.end(), cells,
                             cells + runs.back().deviceLabels.size());
  }
  std::vector<TimesRun> runs;
};

// rows and written grow together: the same index in both is the same line of the file.
class StatCollector : public StatSink {
 public:
  void Header(int headerLine) override { runs.push_back({headerLine, {}, {}}); }
  void Row(const StepRow& row, const WrittenTime& written, int) override {
    runs.back().rows.push_back(row);
    runs.back().written.push_back(written);
  }
  std::vector<StatRun> runs;
};

// A window arrives without stamps; those that follow it are added to the latest one.
class StepOverCollector : public StepOverSink {
 public:
  void Window(const StepOverWindow& header) override { windows.push_back(header); }
  void Stamp(const CapturedStamp& stamp) override { windows.back().stamps.push_back(stamp); }
  std::vector<StepOverWindow> windows;
};

}  // namespace

// Keeps the pointer to the list, which must outlive this object because the destructor still
// writes to it.
FileProblems::FileProblems(const std::string& fileName, std::vector<std::string>* problems)
    : fileName(fileName), problems(problems) {}

// The closing count comes after the reader's own messages, as this runs when the reader returns.
// With three more problems than the limit it says 3.
FileProblems::~FileProblems() {
  if (count > kProblemsPerFile) {
    problems->push_back(fileName + ": " + std::to_string(count - kProblemsPerFile) +
                        " more lines left out");
  }
}

void FileProblems::Add(int line, const std::string& what) {
  // Counts past the limit too, since the destructor needs the full number.
  if (++count <= kProblemsPerFile) {
    problems->push_back(fileName + ":" + std::to_string(line) + ": " + what);
  }
}

// The reverse of ToWrittenTime: 3723004 ms gives hour 1, minute 62 % 60 = 2, second 3723 % 60 = 3
// and 004 ms.
std::string WrittenTimeText(WrittenTime t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                static_cast<int>(t.msOfDay / 3'600'000), static_cast<int>(t.msOfDay / 60'000 % 60),
                static_cast<int>(t.msOfDay / 1000 % 60), static_cast<int>(t.msOfDay % 1000));
  return text;
}

// For sources that have no error of their own to tell. The result is a reference, so the empty
// string has to be static.
const std::string& LineSource::Error() const {
  static const std::string kNone;
  return kNone;
}

// Holds a view, not a copy: the text must outlive this object and the lines it hands out.
TextLines::TextLines(std::string_view text, const std::string& fileName,
                     std::vector<std::string>* problems)
    : rest(text), fileName(fileName), problems(problems) {}

bool TextLines::Next(TextLine* line) {
  while (!rest.empty()) {
    // Lines that are left out count as well, so numbers match the file as an editor shows it.
    ++number;
    const size_t end = rest.find('\n');
    // A line without its end may have lost digits and still parse: a last figure of 120 cut to 12
    // looks like a good one. So it is never handed on.
    if (end == std::string_view::npos) {
      problems->push_back(fileName + ":" + std::to_string(number) +
                          ": last line cut short (no line end); left out");
      rest = {};
      return false;
    }
    std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // Measured before a '\r' is removed, as in FileLines, so both sources leave out the same
    // lines.
    if (text.size() > kMaxLineBytes) {
      problems->push_back(fileName + ":" + std::to_string(number) + ": line too long; left out");
      continue;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    *line = {number, text};
    return true;
  }
  return false;
}

FileLines::FileLines(const std::string& path, const std::string& fileName,
                     std::vector<std::string>* problems)
    : fileName(fileName), problems(problems) {
  // Cleared so that an errno left by an earlier call is not taken for the cause of this failure.
  errno = 0;
  file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    // Keeps Fill from reading a null file; Next then returns false at once, and the error text
    // tells this apart from an empty file.
    ended = true;
  }
}

FileLines::~FileLines() {
  if (file != nullptr) std::fclose(file);
}

// More of the file after what is left of the buffer; false at its end.
bool FileLines::Fill() {
  if (ended) return false;
  // Drops the lines already handed out and moves the unfinished one to the front. Views into the
  // buffer end here, so the text of a line holds only until the next call of Next.
  buffer.erase(0, at);
  at = 0;
  constexpr size_t kChunk = 1 << 16;
  const size_t had = buffer.size();
  buffer.resize(had + kChunk);
  const size_t got = std::fread(buffer.data() + had, 1, kChunk, file);
  buffer.resize(had + got);
  // A short read is the end of the file or an error, and only ferror tells which. EIO stands in
  // when the library left errno at 0.
  if (got < kChunk) {
    if (std::ferror(file)) error = std::strerror(errno != 0 ? errno : EIO);
    ended = true;
  }
  // The last, partly filled chunk still returns true, so its lines are searched; the call after it
  // returns false through `ended`.
  return got > 0;
}

// Hands out the next whole line from the buffer, calling Fill only when no line end is left in it.
// A line may span several chunks.
bool FileLines::Next(TextLine* line) {
  size_t searched = at;  // no line end before here
  bool tooLong = false;  // the line's start was dropped
  for (;;) {
    const size_t end = buffer.find('\n', searched);
    if (end != std::string::npos) {
      ++number;
      std::string_view text(buffer.data() + at, end - at);
      at = end + 1;
      // When the start was dropped, what is left may be short, yet it is only the tail of a line
      // and must not pass for a row.
      if (tooLong || text.size() > kMaxLineBytes) {
        problems->push_back(fileName + ":" + std::to_string(number) + ": line too long; left out");
        tooLong = false;
        searched = at;
        continue;
      }
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      *line = {number, text};
      return true;
    }
    // Gives up the text of an endless line but remembers that it was one, so the buffer stays near
    // kMaxLineBytes plus one chunk whatever the file holds.
    if (buffer.size() - at > kMaxLineBytes) {
      tooLong = true;  // kept no further
      at = buffer.size();
    }
    // Taken before Fill, which changes `at`. With at = 100 and 160 bytes buffered it is 60; after
    // Fill the line starts at 0 and the search goes on at 60, so no byte is searched twice.
    const size_t searchedOfLine = buffer.size() - at;  // all of it, without a line end
    if (!Fill()) {
      // `number` counts finished lines only, hence the + 1 for this one. Clearing the buffer
      // afterwards keeps a further call from reporting it again.
      if (buffer.size() > at || tooLong) {
        problems->push_back(fileName + ":" + std::to_string(number + 1) +
                            ": last line cut short (no line end); left out");
      }
      buffer.clear();
      at = 0;
      return false;
    }
    searched = at + searchedOfLine;  // Fill moved the line to the buffer's start
  }
}

// Takes exactly HH:MM:SS.mmm and gives ms since midnight, or -1. 14:05:09.250 is ((14 * 60 + 5) *
// 60 + 9) * 1000 + 250 = 50709250. The limits are exclusive, so 24:00:00.000 is turned down and
// the greatest result is 86399999.
int32_t ParseTimeText(std::string_view text) {
  if (text.size() != 12 || text[2] != ':' || text[5] != ':' || text[8] != '.') return -1;
  auto digits = [&](size_t at, size_t count, int32_t limit) {
    int32_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value < limit ? value : -1;
  };
  const int32_t h = digits(0, 2, 24), m = digits(3, 2, 60), s = digits(6, 2, 60),
                ms = digits(9, 3, 1000);
  if (h < 0 || m < 0 || s < 0 || ms < 0) return -1;
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// `known` holds the headers GuessTimesShapes found in this same file, and only those: they are
// matched by position. Without them the reading still works, but a repeated "no time" cell is then
// taken for a time.
void ReadTimesLines(LineSource& lines, const std::string& fileName,
                    std::vector<std::string>* problems, TimesSink* sink,
                    const std::vector<TimesHeader>& known) {
  FileProblems report(fileName, problems);
  size_t runs = 0;
  int32_t noTimeMs = -1;  // the run's
  bool skipping = false;  // under a header that is not known
  std::optional<TimesHeader> header;
  bool anyRow = false;       // in the run
  int64_t lastSteadyMs = 0;  // of the run's last row kept
  std::vector<DeviceCell> cells;
  for (TextLine line; lines.Next(&line);) {
    TimesHeader next;
    if (ParseTimesHeader(line.text, &next)) {
      next.headerLine = line.number;
      // Both passes accept headers through ParseTimesHeader, so the n-th header here is the n-th
      // one there.
      noTimeMs = runs < known.size() ? known[runs].noTimeMs : -1;
      next.noTimeMs = noTimeMs;
      ++runs;
      header = std::move(next);
      // One buffer serves all rows of the run, sized here because ParseTimesRow writes one cell
      // per label.
      cells.assign(header->deviceLabels.size(), DeviceCell{});
      anyRow = false;
      sink->Header(*header);
      skipping = false;
      continue;
    }
    if (skipping) continue;
    TimesRow row;
    row.line = line.number;
    // A '#' or 'G' at the start marks a header, and this one did not parse. Its rows have unknown
    // columns, so they are passed over without a message each until a header fits.
    if (!header || line.text.substr(0, 1) == "#" || line.text.substr(0, 1) == "G") {
      report.Add(line.number, "unknown header; lines up to the next known header left out");
      skipping = true;
    } else if (ParseTimesRow(line.text, noTimeMs, *header, &row, cells.data())) {
      std::string problem = TimesRowProblem(row, cells);
      // Compared with the last row kept, and equal clocks pass. After 1000, a row at 900 is left
      // out, one at 950 too, and one at 1000 is kept.
      if (problem.empty() && anyRow && row.steadyMs < lastSteadyMs) {
        problem = "monotonic clock " + std::to_string(row.steadyMs) +
                  " ms before the row before (" + std::to_string(lastSteadyMs) +
                  " ms): out of order";
      }
      if (problem.empty()) {
        anyRow = true;
        lastSteadyMs = row.steadyMs;
        // The pointer leads to the shared buffer that the next row overwrites, so a sink has to
        // copy the cells it wants to keep.
        sink->Row(row, cells.data());
      } else {
        report.Add(line.number, problem + "; left out");
      }
    } else {
      report.Add(line.number, "not a row of the header at line " +
                                  std::to_string(header->headerLine) + "; left out");
    }
  }
}

namespace {

// The cell most rows of a run repeat in the time source's column: what the
// logger's zone made of FILETIME 0. Counts at most kCellsCounted texts,
// which the first rows (where a time source has not answered yet) fill.
class RepeatedCell {
 public:
  // Once the table is full, new texts are ignored while those already in it go on counting, so
  // memory stays bounded on long runs.
  void Add(int32_t ms) {
    const auto it = counts.find(ms);
    if (it != counts.end()) {
      ++it->second;
    } else if (counts.size() < kCellsCounted) {
      counts.emplace(ms, 1);
    }
  }
  // -1 when no cell repeats.
  int32_t Most() const {
    int32_t most = -1;
    // Starting at 1 means a cell must occur at least twice. With 3600000 seen 40 times and 3600250
    // once, the result is 3600000. On equal counts the smaller time wins, so the result does not
    // hang on the order of the hash map.
    int best = 1;
    for (const auto& [ms, count] : counts) {
      if (count > best || (count == best && most >= 0 && ms < most)) {
        most = ms;
        best = count;
      }
    }
    return most;
  }

 private:
  static constexpr size_t kCellsCounted = 4096;
  std::unordered_map<int32_t, int> counts;
};

// The system time of a row: its third field.
std::optional<int32_t> SystemOfRow(std::string_view line) {
  for (int field = 0; field < 2; ++field) {
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    line.remove_prefix(semicolon + 1);
  }
  int32_t ms = 0;
  if (!TakeTime(&line, &ms)) return std::nullopt;
  return ms;
}

// The time source's cell of a row: the fourth field, after its blank.
std::optional<int32_t> SourceCellOfRow(std::string_view line) {
  for (int field = 0; field < 3; ++field) {
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    line.remove_prefix(semicolon + 1);
  }
  int32_t ms = 0;
  if (!TakeLiteral(&line, " ") || !TakeTime(&line, &ms)) return std::nullopt;
  return ms;
}

}  // namespace

// A light first pass that appends to *headers and returns one shape per header appended. It reads
// only the leading fields of a row, so its row counts may include rows that ReadTimesLines later
// leaves out.
std::vector<RunShape> GuessTimesShapes(LineSource& lines, std::vector<TimesHeader>* headers) {
  std::vector<RunShape> shapes;
  // The caller's vector may already hold headers; this is where the ones of this file start.
  const size_t before = headers->size();
  std::vector<RepeatedCell> cells;  // per run
  bool skipping = true;             // no known header yet, or under one not known
  for (TextLine line; lines.Next(&line);) {
    const char lead = line.text.empty() ? '\0' : line.text[0];
    if (lead == 'G' || lead == '#') {
      TimesHeader header;
      skipping = !ParseTimesHeader(line.text, &header);
      if (!skipping) {
        header.headerLine = line.number;
        headers->push_back(std::move(header));
        shapes.emplace_back();
        cells.emplace_back();
      }
      continue;
    }
    if (skipping) continue;
    const std::optional<int64_t> steadyMs = SteadyOfRow(line.text);
    if (!steadyMs) continue;
    RunShape& shape = shapes.back();
    // True for the first row only. Its system time becomes -1 when the field cannot be read,
    // though the row still counts.
    if (shape.rows++ == 0) {
      shape.firstSteadyMs = *steadyMs;
      headers->back().firstSystemMs = SystemOfRow(line.text).value_or(-1);
    }
    shape.lastSteadyMs = *steadyMs;
    // Without a time source the fourth field is a device's time, which must not be counted here.
    if (headers->back().hasTimeSource) {
      if (const std::optional<int32_t> ms = SourceCellOfRow(line.text)) cells.back().Add(*ms);
    }
  }
  // Only now are a run's cells all counted, so noTimeMs is filled in at the end, or stays -1 where
  // nothing repeats.
  for (size_t r = 0; r < cells.size(); ++r) (*headers)[before + r].noTimeMs = cells[r].Most();
  return shapes;
}

// Counts the lines under each known header without parsing them, malformed ones included. Only
// `rows` is filled in.
std::vector<RunShape> GuessStatShapes(LineSource& lines) {
  std::vector<RunShape> shapes;
  bool skipping = true;
  for (TextLine line; lines.Next(&line);) {
    if (!line.text.empty() && line.text[0] == '#') {
      skipping = !IsStatHeader(line.text);
      if (!skipping) shapes.emplace_back();
      continue;
    }
    if (!skipping) ++shapes.back().rows;
  }
  return shapes;
}

// Rows that do not parse or hold impossible figures are left out; a break in the row numbers is
// only reported.
void ReadStatLines(LineSource& lines, const std::string& fileName,
                   std::vector<std::string>* problems, StatSink* sink) {
  FileProblems report(fileName, problems);
  bool skipping = false;
  bool inRun = false;
  bool anyRow = false;        // in the run
  int32_t lastRowNumber = 0;  // of the run's last row kept
  for (TextLine line; lines.Next(&line);) {
    // Tested before anything else, even while skipping: a known header is what ends the skipping.
    if (IsStatHeader(line.text)) {
      sink->Header(line.number);
      inRun = true;
      anyRow = false;
      skipping = false;
      continue;
    }
    if (skipping) continue;
    StepRow row;
    WrittenTime written;
    if (!inRun || line.text.substr(0, 1) == "#") {
      report.Add(line.number, "unknown header; lines up to the next known header left out");
      skipping = true;
    } else if (ParseStatLine(line.text, &row, &written)) {
      std::string problem = StatRowProblem(row);
      if (!problem.empty()) {
        report.Add(line.number, problem + "; left out");
        // lastRowNumber stays as it was, so with 5, a bad 6 and 7, the 7 is also reported as
        // coming after 5.
        continue;
      }
      // Kept all the same: its figures stand on their own.
      if (anyRow && row.rowNumber != lastRowNumber + 1) {
        report.Add(line.number, "row number " + std::to_string(row.rowNumber) + " after " +
                                    std::to_string(lastRowNumber) + ": out of order");
      }
      anyRow = true;
      // Follows the row even when it was out of order, so a gap is told once: for 5, 9, 10 only
      // the 9 is reported.
      lastRowNumber = row.rowNumber;
      sink->Row(row, written, line.number);
    } else {
      report.Add(line.number, "not a Stat row; left out");
    }
  }
}

void ReadStepOverLines(LineSource& lines, const std::string& fileName,
                       std::vector<std::string>* problems, StepOverSink* sink) {
  FileProblems report(fileName, problems);
  bool skipping = false;
  bool inWindow = false;
  for (TextLine line; lines.Next(&line);) {
    StepOverWindow window;
    // A window header starts with '#' itself, so it has to be tried before the check for unknown
    // headers below.
    if (ParseWindowHeader(line.text, &window.opened)) {
      window.headerLine = line.number;
      // Handed on before any stamp is seen, so a window without stamps still reaches the sink.
      sink->Window(window);
      inWindow = true;
      skipping = false;
      continue;
    }
    if (skipping) continue;
    CapturedStamp stamp;
    if (!inWindow || line.text.substr(0, 1) == "#") {
      report.Add(line.number, "unknown header; lines up to the next known header left out");
      skipping = true;
    } else if (ParseStampLine(line.text, &stamp)) {
      sink->Stamp(stamp);
    } else {
      report.Add(line.number, "not a stamp line; left out");
    }
  }
}

std::vector<TimesRun> ParseTimesFile(std::string_view text, const std::string& fileName,
                                     std::vector<std::string>* problems) {
  // Both passes meet the same overlong or cut lines; what the first one says is thrown away so
  // that each is reported once.
  std::vector<std::string> scratch;  // the full pass tells it
  TextLines look(text, fileName, &scratch);
  std::vector<TimesHeader> headers;
  GuessTimesShapes(look, &headers);
  TextLines lines(text, fileName, problems);
  TimesCollector runs;
  ReadTimesLines(lines, fileName, problems, &runs, headers);
  // A member of a local object is not moved implicitly on return; without std::move all the runs
  // would be copied.
  return std::move(runs.runs);
}

std::vector<StatRun> ParseStatFile(std::string_view text, const std::string& fileName,
                                   std::vector<std::string>* problems) {
  // One pass is enough here: a Stat row has no cell whose meaning depends on the rest of the run.
  TextLines lines(text, fileName, problems);
  StatCollector runs;
  ReadStatLines(lines, fileName, problems, &runs);
  return std::move(runs.runs);
}

std::vector<StepOverWindow> ParseStepOverFile(std::string_view text, const std::string& fileName,
                                              std::vector<std::string>* problems) {
  TextLines lines(text, fileName, problems);
  StepOverCollector windows;
  ReadStepOverLines(lines, fileName, problems, &windows);
  return std::move(windows.windows);
}
