/*
 * Turns a folder's problems, its clock runs and its devices into one indented JSON text. A small
 * writer appends to a string and works out commas and line breaks itself, so the functions above
 * it only name keys and values in order. Each key must be followed by one value, and each opened
 * bracket closed with its partner, as the writer checks neither. Runs are numbered from 1, and a
 * device's entry also gathers what the runs show under the same label.
 */
#include "report/summary_json.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "report/summary_text.h"

namespace {

// Writes one document, two spaces to a level; members are added in a
// fixed order, so the same summary gives the same bytes.
class JsonWriter {
 public:
  // Callable only on a writer that is given up: the text is moved out, not copied.
  std::string Take() && { return std::move(out); }

  // Goes through Comma like any value, then starts a level of its own with no value in it yet.
  void Open(char bracket) {
    Comma();
    out += bracket;
    ++depth;
    first = true;
    empty = true;
  }
  // The depth drops first, so the bracket lines up with the line that opened it; an empty list
  // stays on one line as "[]". The enclosing level now holds at least this value, so clearing
  // `first` is right without a stack of states.
  void Close(char bracket) {
    --depth;
    if (!empty) NewLine();
    out += bracket;
    first = false;
    empty = false;
  }
  // The name takes the comma and the new line; afterKey then makes the value's own Comma call do
  // nothing. Opening an object, key "a", 1 and closing gives a brace, an indented "a": 1 and a
  // brace on a line of its own.
  void Key(const char* name) {
    Comma();
    String(name);
    out += ": ";
    afterKey = true;
  }
  void Str(const std::string& value) {
    Comma();
    String(value);
  }
  void Int(int64_t value) {
    Comma();
    out += std::to_string(value);
  }
  void Bool(bool value) {
    Comma();
    out += value ? "true" : "false";
  }
  void Null() {
    Comma();
    out += "null";
  }
  // With `decimals` after the point; null for what is not a number.
  void Num(double value, int decimals) {
    Comma();
    // JSON has no notation for NaN or infinity, and printf would write them as words.
    if (!std::isfinite(value)) {
      out += "null";
      return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string_view shown = text;
    // A value that rounds to zero is 0, not -0.
    if (shown[0] == '-' && shown.find_first_not_of("0.", 1) == std::string_view::npos) {
      shown.remove_prefix(1);
    }
    out += shown;
  }

 private:
  // Before a value: the comma and line that part it from the one before,
  // unless a key leads it.
  void Comma() {
    if (afterKey) {
      afterKey = false;
      return;
    }
    if (!first) out += ',';
    // At depth 0 there is no line break, so the document starts with its bracket.
    if (depth > 0) NewLine();
    first = false;
    empty = false;
  }
  void NewLine() {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void String(const std::string& s) {
    out += '"';
    // Quotes, backslashes and control characters are escaped; other bytes pass unchanged, so UTF-8
    // text stays as it is.
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char text[8];
        std::snprintf(text, sizeof text, "\\u%04x", c);
        out += text;
      } else {
        out += c;
      }
    }
    out += '"';
  }

  std::string out;
  int depth = 0;
  bool first = true;      // no value yet in the open array or object
  bool empty = true;      // likewise, for where its closing bracket goes
  bool afterKey = false;  // a key was written; its value follows on its line
};

// The key is written even without a figure, with null as its value, so readers find the same
// fields in each summary.
void Measure(JsonWriter& j, const char* key, const std::optional<Measured>& m) {
  j.Key(key);
  if (!m) {
    j.Null();
    return;
  }
  j.Open('{');
  j.Key("value");
  j.Num(m->value, 4);
  j.Key("uncertainty");
  j.Num(m->uncertainty, 4);
  j.Key("seconds");
  j.Num(m->seconds, 3);
  j.Close('}');
}

// Shared by the run's and the device's lists. The run number is needed in the second, where
// silences of several runs stand together and a line or at_seconds means nothing without it.
void SilenceObject(JsonWriter& j, const Silence& s, size_t run) {
  j.Open('{');
  j.Key("run");
  j.Int(static_cast<int64_t>(run));
  j.Key("from");
  j.Str(TimeOfDayText(s.fromMs));
  j.Key("line");
  j.Int(s.line);
  j.Key("at_seconds");
  j.Num(s.atSeconds, 3);
  j.Key("seconds");
  j.Num(s.seconds, 3);
  j.Key("frames_due");
  j.Int(s.framesDue);
  j.Key("to_end");
  j.Bool(s.toEnd);
  j.Close('}');
}

// After a list that was cut: "KEY_left_out", the entries it left out.
void LeftOut(JsonWriter& j, const char* key, size_t leftOut) {
  // Call it after the list's closing bracket, as the count is a key beside the list and not an
  // entry in it. No such key means the list is whole.
  if (leftOut == 0) return;
  j.Key((std::string(key) + "_left_out").c_str());
  j.Int(static_cast<int64_t>(leftOut));
}

void Run(JsonWriter& j, size_t index, const ClockSummary& c) {
  j.Open('{');
  j.Key("run");
  j.Int(static_cast<int64_t>(index));
  j.Key("header_line");
  j.Int(c.headerLine);
  j.Key("rows");
  j.Int(static_cast<int64_t>(c.rows));
  j.Key("seconds");
  j.Num(c.seconds, 3);
  j.Key("from");
  j.Str(TimeOfDayText(c.firstSystemMs));
  j.Key("to");
  j.Str(TimeOfDayText(c.lastSystemMs));
  j.Key("time_source");
  j.Bool(c.hasTimeSource);
  j.Key("offset_ms");
  // null with time_source true means the run has a time source column but no offset could be
  // given.
  if (c.offsetMs) {
    j.Open('{');
    j.Key("mean");
    j.Num(c.offsetMs->mean, 3);
    j.Key("min");
    j.Num(c.offsetMs->min, 3);
    j.Key("max");
    j.Num(c.offsetMs->max, 3);
    j.Close('}');
  } else {
    j.Null();
  }
  j.Key("drift_ppm");
  j.Open('{');
  Measure(j, "system_time", c.systemPpm);
  Measure(j, "time_source", c.timeSourcePpm);
  Measure(j, "tick_counter", c.tickPpm);
  j.Close('}');
  j.Key("jumps");
  j.Open('[');
  for (const ClockJump& x : c.jumps) {
    j.Open('{');
    j.Key("clock");
    j.Str(x.clock);
    j.Key("at");
    j.Str(TimeOfDayText(x.systemMs));
    j.Key("line");
    j.Int(x.line);
    j.Key("at_seconds");
    j.Num(x.atSeconds, 3);
    j.Key("size_ms");
    j.Num(x.sizeMs, 3);
    j.Close('}');
  }
  j.Close(']');
  LeftOut(j, "jumps", c.jumpsLeftOut);
  j.Key("zone_changes");
  j.Open('[');
  for (const ZoneChange& z : c.zoneChanges) {
    j.Open('{');
    j.Key("at");
    j.Str(TimeOfDayText(z.systemMs));
    j.Key("line");
    j.Int(z.line);
    j.Key("at_seconds");
    j.Num(z.atSeconds, 3);
    j.Key("size_ms");
    j.Int(z.sizeMs);
    j.Close('}');
  }
  j.Close(']');
  LeftOut(j, "zone_changes", c.zoneChangesLeftOut);
  j.Key("time_source_gaps");
  j.Open('[');
  for (const TimeSourceGap& g : c.timeSourceGaps) {
    j.Open('{');
    j.Key("at");
    j.Str(TimeOfDayText(g.systemMs));
    j.Key("line");
    j.Int(g.line);
    j.Key("at_seconds");
    j.Num(g.atSeconds, 3);
    j.Key("rows");
    j.Int(static_cast<int64_t>(g.rows));
    j.Close('}');
  }
  j.Close(']');
  LeftOut(j, "time_source_gaps", c.timeSourceGapsLeftOut);
  j.Key("devices");
  j.Open('[');
  for (const DeviceClock& d : c.devices) {
    j.Open('{');
    j.Key("name");
    j.Str(d.label);
    Measure(j, "frame_clock_ppm", d.frameClockPpm);
    j.Key("last_frame_age");
    if (d.lastFrameAge) {
      j.Num(*d.lastFrameAge, 3);
    } else {
      j.Null();
    }
    j.Key("frames_due");
    j.Int(d.framesDue);
    j.Key("silences");
    j.Open('[');
    for (const Silence& s : d.silences) SilenceObject(j, s, index);
    j.Close(']');
    LeftOut(j, "silences", d.silencesLeftOut);
    j.Close('}');
  }
  j.Close(']');
  j.Close('}');
}

// Needs the whole summary, not just the device, because silences and the frame clock are kept per
// run under `clocks`.
void Device(JsonWriter& j, const DeviceSummary& d, const RunSummary& summary) {
  j.Open('{');
  j.Key("name");
  j.Str(d.label);
  j.Key("key");
  j.Str(d.key);
  j.Key("stat_file");
  j.Str(d.statFile);
  j.Key("runs");
  j.Int(static_cast<int64_t>(d.runs));
  j.Key("rows");
  j.Int(static_cast<int64_t>(d.rows));
  j.Key("seconds");
  j.Num(d.seconds, 3);
  j.Key("frames");
  j.Int(d.frames);
  j.Key("drops");
  j.Int(d.drops);
  j.Key("drop_rate");
  // A fraction of 1, not a percentage: 5 drops beside 995 frames give 0.005000.
  j.Num(DropRate(d), 6);
  j.Key("missing_frames");
  j.Int(d.missingFrames);
  j.Key("mean_step_ms");
  // Without frames there is no mean step; NAN comes out as null, where 0 would read as a measured
  // step. Steps are in 100 ns units, so 400'000 / 1e4 gives 40.0000 ms.
  j.Num(d.frames > 0 ? d.meanStep / 1e4 : NAN, 4);
  j.Key("nominal_rate");
  if (d.nominalRate) {
    j.Num(*d.nominalRate, 3);
  } else {
    j.Null();
  }
  j.Key("rate_given");
  j.Bool(d.rateGiven);
  j.Key("longest_step_ms");
  j.Num(static_cast<double>(d.longestStep) / 1e4, 4);
  j.Key("worst_row");
  if (d.worstRow) {
    j.Open('{');
    j.Key("at");
    j.Str(d.worstRowAt);
    j.Key("run");
    j.Int(static_cast<int64_t>(d.worstRun));
    j.Key("row");
    j.Int(d.worstRow->rowNumber);
    j.Key("dispersion_ms");
    j.Num(static_cast<double>(d.worstRow->disp) / 1e4, 4);
    j.Close('}');
  } else {
    j.Null();
  }
  j.Key("drop_events");
  j.Open('[');
  for (const DropEvent& e : d.dropEvents) {
    j.Open('{');
    j.Key("at");
    j.Str(e.at);
    j.Key("run");
    j.Int(static_cast<int64_t>(e.run));
    j.Key("row");
    j.Int(e.row);
    j.Key("frames");
    j.Int(e.frames);
    j.Key("step_ms");
    j.Num(static_cast<double>(e.longestStep) / 1e4, 4);
    j.Close('}');
  }
  j.Close(']');
  LeftOut(j, "drop_events", d.dropEventsLeftOut);
  // What times.csv shows of it, over its runs.
  j.Key("silences");
  j.Open('[');
  std::optional<Measured> frameClock;
  size_t silencesLeftOut = 0;
  for (size_t r = 0; r < summary.clocks.size(); ++r) {
    for (const DeviceClock& c : summary.clocks[r].devices) {
      // Runs know a device by its label, not its file key. With no match the list stays empty and
      // the frame clock is null.
      if (c.label != d.label) continue;
      for (const Silence& s : c.silences) SilenceObject(j, s, r + 1);
      // Summed here and written once after the list closes, since the list joins the silences of
      // several runs.
      silencesLeftOut += c.silencesLeftOut;
      // Runs without a fit are passed over; the first fit is taken as it is and each later one is
      // pooled into it, so the more certain runs weigh more.
      if (c.frameClockPpm)
        frameClock = frameClock ? Pool(*frameClock, *c.frameClockPpm) : *c.frameClockPpm;
    }
  }
  j.Close(']');
  LeftOut(j, "silences", silencesLeftOut);
  Measure(j, "frame_clock_ppm", frameClock);
  j.Key("step_over");
  j.Open('[');
  for (const StepOverCount& s : d.stepOver) {
    j.Open('{');
    j.Key("file");
    j.Str(s.fileName);
    j.Key("threshold_ms");
    j.Int(s.thresholdMs);
    j.Key("windows");
    j.Int(static_cast<int64_t>(s.windows));
    j.Close('}');
  }
  j.Close(']');
  j.Close('}');
}

}  // namespace

std::string SummaryJson(const RunFolder& folder, const RunSummary& summary) {
  JsonWriter j;
  j.Open('{');
  j.Key("dir");
  j.Str(folder.dir);
  j.Key("problems");
  j.Open('[');
  for (const std::string& p : folder.problems) j.Str(p);
  j.Close(']');
  j.Key("runs");
  j.Open('[');
  for (size_t i = 0; i < summary.clocks.size(); ++i) Run(j, i + 1, summary.clocks[i]);
  j.Close(']');
  j.Key("devices");
  j.Open('[');
  for (const DeviceSummary& d : summary.devices) Device(j, d, summary);
  j.Close(']');
  j.Close('}');
  // Take needs an rvalue, hence the move; the text ends with a line break.
  return std::move(j).Take() + "\n";
}
