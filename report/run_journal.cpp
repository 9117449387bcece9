/*
 * Turns the journal's lines into one JournalRun per `start` event, in a single forward pass.
 * JournalReader::Line parses a line, picks the handling for its event and adds the result to the
 * last run begun, so the order of lines matters: the zone in force, the devices' labels and the
 * stuck calls still open all come from earlier lines. After the pass, Take closes the calls still
 * open and gives the result away, and the reader's destructor tells how many unusable lines went
 * unnamed. The field helpers treat a missing field and one of the wrong type alike, so callers
 * test once for both.
 */
#include "report/run_journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "report/kept_list.h"
#include "report/run_charts.h"
#include "report/run_files.h"

namespace {

using Json = nlohmann::json;

// At most this many lines of the journal are named one by one.
constexpr int kProblemsNamed = 20;

std::optional<std::string> Text(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a number written as an integer counts: 5 is taken, 5.0 is not, since the parser holds that
// as floating point.
std::optional<int64_t> Integer(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<double> Number(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The pointer leads into `j` and is good only as long as `j` lives. `array` picks the kind
// accepted, an array or an object; the other kind gives null.
const Json* Member(const Json& j, const char* key, bool array) {
  const auto it = j.find(key);
  if (it == j.end() || (array ? !it->is_array() : !it->is_object())) return nullptr;
  return &*it;
}

// Events listed at their time, with the fields that tell what happened.
const std::set<std::string>& ListedEvents() {
  static const std::set<std::string> events = {
      "source_error",          "source_silent",    "source_resumed",      "time_source_stale",
      "time_source_recovered", "time_source_step", "time_source_refused", "write_failed",
      "open_failed",           "device_fault",     "device_recovered",    "server_call_stuck",
      "zone_change",           "clock_step",       "numbering_restart",   "rate_mismatch",
      "receive_overflow",      "receive_buffer",   "sender_clock"};
  return events;
}

// What a listed event says, from the fields it has.
std::string Detail(const Json& e) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += ", ";
    out += part;
  };
  // Parts come in this fixed order, whatever their order in the line: `call` "read" with `ms` 1200
  // gives "read, 1200 ms".
  for (const char* key : {"state", "via", "why", "message", "call", "file", "reason", "result"}) {
    if (const auto v = Text(e, key)) add(*v);
  }
  char text[96];
  // A size keeps its sign, as it tells the direction: 20 gives "+20 ms", -1500 gives "-1500 ms".
  if (const auto ms = Number(e, "size_ms")) {
    std::snprintf(text, sizeof text, "%+.0f ms", *ms);
    add(text);
  }
  if (const auto ms = Number(e, "ms")) {
    std::snprintf(text, sizeof text, "%.0f ms", *ms);
    add(text);
  }
  const auto before = Integer(e, "before_min"), after = Integer(e, "after_min");
  if (before && after) {
    std::snprintf(text, sizeof text, "UTC%+lld min to UTC%+lld min",
                  static_cast<long long>(*before), static_cast<long long>(*after));
    add(text);
  }
  if (const auto n = Integer(e, "datagrams")) add(std::to_string(*n) + " datagrams");
  const auto nominal = Number(e, "nominal_fps"), measured = Number(e, "measured_fps");
  if (nominal && measured) {
    std::snprintf(text, sizeof text, "%.3f fps, not %.3f", *measured, *nominal);
    add(text);
  }
  // `text` is used only when no other field gave anything, so it never repeats them.
  if (out.empty()) {
    if (const auto v = Text(e, "text")) add(*v);
  }
  return out;
}

// Holds the state that carries over from line to line. Everything but Start writes to
// journal.runs.back(), so Line lets no other event through before a run exists.
class JournalReader {
  // A stuck call not yet returned: since when, and the devices it keeps
  // from being polled.
  struct Spell {
    int64_t startNs = 0;
    std::vector<std::string> labels;
  };

 public:
  JournalReader(const std::string& fileName, std::vector<std::string>* problems)
      : fileName(fileName), problems(problems) {}
  // A copy would tell the count of unnamed lines a second time from its own destructor.
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;
  // The total is known only at the end: with 25 unusable lines, 20 are named and this adds "5 more
  // lines left out". `problems` and the file name must therefore outlive the reader.
  ~JournalReader() {
    if (named > kProblemsNamed) {
      problems->push_back(fileName + ": " + std::to_string(named - kProblemsNamed) +
                          " more lines left out");
    }
  }

  void Line(const TextLine& line) {
    // With exceptions off, text that does not parse gives a discarded value, which is no object
    // and so fails the next test.
    const Json e = Json::parse(line.text, nullptr, false);
    if (!e.is_object()) return Problem(line.number, "not a JSON object; left out");
    const std::optional<std::string> event = Text(e, "event");
    if (!event) return Problem(line.number, "no event name; left out");
    if (*event == "start") return Start(line.number, e);
    if (journal.runs.empty()) return Problem(line.number, "before any start event; left out");
    // Start, which can move the runs by adding one, has returned by now, so this reference holds
    // for the rest of the call.
    JournalRun& run = journal.runs.back();
    const std::optional<int64_t> monoNs = Integer(e, "mono_ns");
    const std::string t = Text(e, "t").value_or("");
    if (*event == "tiklo_stall") {
      const auto startNs = Integer(e, "start_mono_ns");
      const auto seconds = Number(e, "seconds");
      if (!startNs || !seconds || *seconds < 0 || !monoNs) {
        return Problem(line.number,
                       "tiklo_stall without start_mono_ns, seconds or mono_ns; left out");
      }
      TikloStall stall;
      stall.line = line.number;
      stall.seconds = *seconds;
      stall.atSeconds = static_cast<double>(*startNs - run.startMonoNs) / 1e9;
      const int32_t writtenMs = LocalMsOfDay(t, offsetMin);
      if (writtenMs >= 0) {
        // The event is written after the stall, so its start is the written time less the
        // monotonic time passed since, wrapped into a day. Written at 00:00:01.000 for a start 3 s
        // before: 1000 - 3000 = -2000, which becomes 86,398,000, or 23:59:58.000. If `t` cannot be
        // read, atMs stays 0 and atSeconds still tells the start.
        const int64_t back = (*monoNs - *startNs) / 1'000'000;
        stall.atMs =
            static_cast<int32_t>(((writtenMs - back) % 86'400'000 + 86'400'000) % 86'400'000);
      }
      if (const Json* devices = Member(e, "devices", true)) {
        for (const Json& d : *devices) {
          if (!d.is_object()) continue;
          stall.devices.push_back({Text(d, "device").value_or(""),
                                   Integer(d, "frames_due").value_or(0),
                                   Integer(d, "delivered").value_or(0)});
        }
      }
      List(&run.stalls, &run.stallsLeftOut, std::move(stall));
      return;
    }
    if (*event == "frames_lost") {
      const auto device = Text(e, "device");
      const auto cause = LossCauseNamed(Text(e, "cause").value_or(""));
      const auto frames = Integer(e, "frames");
      if (!device || !cause || !frames || *frames < 0) {
        return Problem(line.number, "frames_lost without device, cause or frames; left out");
      }
      // Events add up: several for one device and cause give their sum.
      run.lostByEvents[*device][*cause] += *frames;
      return;
    }
    // Set before the calls below, so that an open spell always has an end time from its own run
    // for CloseSpells to use.
    if (monoNs) lastMonoNs = *monoNs;
    if (*event == "server_call_stuck" && monoNs) Stuck(e, *monoNs);
    if (*event == "server_call_returned" && monoNs) Returned(e, *monoNs);
    if (*event == "stop") return Stop(e);
    if (*event == "zone_change") {
      const auto before = Integer(e, "before_min"), after = Integer(e, "after_min");
      const auto at = Integer(e, "line");
      if (!before || !after) {
        return Problem(line.number, "zone_change without before_min or after_min; left out");
      }
      // From +60 to +120 min this is 3,600,000 ms. Without `line` no row is marked, but the offset
      // below still changes for the events that follow.
      if (at) run.zoneChanges[static_cast<int>(*at)] = (*after - *before) * 60'000;
      // The change's own time is in the new zone.
      offsetMin = static_cast<int32_t>(*after);
    }
    if (*event == "sender_clock") SenderClock(e, t);
    // Events that only feed the run's figures, such as `server_call_returned`, end here without a
    // note.
    if (ListedEvents().count(*event) == 0) return;
    JournalNote note;
    note.line = line.number;
    // A `t` that cannot be read gives -1, which is listed as 0, midnight, rather than as a
    // negative time.
    note.atMs = std::max(LocalMsOfDay(t, offsetMin), 0);
    note.atSeconds = monoNs ? static_cast<double>(*monoNs - run.startMonoNs) / 1e9 : 0;
    note.event = *event;
    note.device = Text(e, "device").value_or("");
    note.detail = Detail(e);
    List(&run.notes, &run.notesLeftOut, std::move(note));
  }

  // Callable only on a reader given up, as it moves the journal out. A file without any run is
  // fine: no spell can be open then, so CloseSpells never asks for the last run.
  RunJournal Take() && {
    CloseSpells();
    journal.present = true;
    return std::move(journal);
  }

 private:
  // Counts every unusable line, also those past the limit; the destructor needs the full count.
  void Problem(int line, const std::string& what) {
    if (++named <= kProblemsNamed) {
      problems->push_back(fileName + ":" + std::to_string(line) + ": " + what);
    }
  }

  // The label "times.csv" gives a device the server names `name`.
  std::string LabelOf(const std::string& name) const {
    for (const JournalDevice& d : journal.runs.back().devices) {
      if (d.name == name) return d.label;
    }
    return name;
  }

  // The line break keeps the two parts apart: call "ab" on device "c" differs from call "a" on
  // "bc".
  static std::string CallKey(const Json& e) {
    return Text(e, "call").value_or("") + '\n' + Text(e, "device").value_or("");
  }

  void Stuck(const Json& e, int64_t monoNs) {
    const double ms = Number(e, "ms").value_or(0);
    Spell spell;
    // The event comes when the call has already hung for `ms`: at 10 s with `ms` 2000 the spell
    // starts at 8 s, and a return at 15 s makes it 7 s long.
    spell.startNs = monoNs - static_cast<int64_t>(std::max(0.0, ms) * 1e6);
    if (const auto device = Text(e, "device")) spell.labels.push_back(LabelOf(*device));
    if (const Json* names = Member(e, "not_polled", true)) {
      for (const Json& n : *names) {
        if (n.is_string()) spell.labels.push_back(LabelOf(n.get<std::string>()));
      }
    }
    // emplace keeps an entry already there, so a second event for the same stuck call changes
    // neither its start nor its labels.
    open.emplace(CallKey(e), std::move(spell));
  }

  void Returned(const Json& e, int64_t monoNs) {
    const auto it = open.find(CallKey(e));
    if (it == open.end()) return;
    Close(it->second, monoNs);
    open.erase(it);
  }

  // Takes the labels out of `spell`, so the caller must drop the entry afterwards. An end before
  // the start gives a length of 0.
  void Close(Spell& spell, int64_t endNs) {
    JournalRun& run = journal.runs.back();
    UnpolledSpell out;
    out.atSeconds = static_cast<double>(spell.startNs - run.startMonoNs) / 1e9;
    out.seconds = static_cast<double>(std::max<int64_t>(0, endNs - spell.startNs)) / 1e9;
    out.labels = std::move(spell.labels);
    List(&run.unpolled, &run.unpolledLeftOut, std::move(out));
  }

  // Calls still stuck when their run ended: to its last event.
  void CloseSpells() {
    for (auto& [key, spell] : open) Close(spell, lastMonoNs);
    open.clear();
  }

  void Start(int line, const Json& e) {
    const auto monoNs = Integer(e, "mono_ns");
    const Json* zone = Member(e, "zone", false);
    if (!monoNs || zone == nullptr) {
      return Problem(line, "start without mono_ns or zone; its run's events left out");
    }
    // Must come before the new run is added: Close writes to the last run and counts from its
    // start.
    if (!journal.runs.empty()) CloseSpells();
    JournalRun run;
    run.line = line;
    run.startMonoNs = *monoNs;
    run.startText = Text(e, "t").value_or("");
    run.zone.name = Text(*zone, "name").value_or("");
    run.zone.utcOffsetMin = static_cast<int32_t>(Integer(*zone, "utc_offset_min").value_or(0));
    run.zone.noTimeText = Text(*zone, "no_time_text").value_or("");
    run.zone.noFrameText = Text(*zone, "no_frame_text").value_or("");
    offsetMin = run.zone.utcOffsetMin;
    if (const Json* devices = Member(e, "devices", true)) {
      for (const Json& d : *devices) {
        if (!d.is_object()) continue;
        JournalDevice device;
        device.name = Text(d, "name").value_or("");
        device.label = Text(d, "label").value_or(device.name);
        device.key = Text(d, "key").value_or("");
        const auto rate = Number(d, "nominal_rate");
        // A rate of zero or less counts as not given, since the summary divides by it.
        if (rate && *rate > 0) device.nominalRate = *rate;
        run.devices.push_back(std::move(device));
      }
    }
    journal.runs.push_back(std::move(run));
  }

  // A step of the sender's clock, or its mapping lost, ends a stretch of
  // its offsets: when, on the files' time line.
  void SenderClock(const Json& e, const std::string& t) {
    const auto device = Text(e, "device");
    const auto state = Text(e, "state");
    if (!device || !state || (*state != "step" && *state != "mapping_lost")) return;
    // A result of 0 or more also proves that `t` is long enough for the substr below and that its
    // time parses.
    const int32_t msOfDay = LocalMsOfDay(t, offsetMin);
    int year = 0, month = 0, day = 0;
    if (msOfDay < 0 || std::sscanf(t.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3) return;
    // UTC on the time line, moved by the zone's offset as the files' times are.
    const int64_t utcMs = WrittenMs({static_cast<int16_t>(year), static_cast<int8_t>(month),
                                     static_cast<int8_t>(day), 0}) +
                          ParseTimeText(std::string_view(t).substr(11, 12));
    // Not wrapped into a day, unlike LocalMsOfDay, so the date moves along: 23:30 UTC at +60 min
    // falls on 00:30 of the next day.
    const int64_t localMs = utcMs + int64_t{offsetMin} * 60'000;
    journal.runs.back().senderClockBreaks[*device].push_back(localMs);
  }

  void Stop(const Json& e) {
    JournalRun& run = journal.runs.back();
    run.stopReason = Text(e, "reason").value_or("stop");
    const Json* devices = Member(e, "devices", true);
    if (devices == nullptr) return;
    // Stays unset when the event has no `devices`, which ReadRunFiles tells apart from totals of
    // zero: it then falls back on the `frames_lost` sums.
    std::map<std::string, FrameLoss> lost;
    for (const Json& d : *devices) {
      if (!d.is_object()) continue;
      const auto device = Text(d, "device");
      const Json* causes = Member(d, "lost", false);
      if (!device || causes == nullptr) continue;
      FrameLoss& loss = lost[*device];
      for (int i = 0; i < kLossCauses; ++i) {
        const auto cause = static_cast<LossCause>(i);
        // A cause that is absent or negative counts as 0. The temporary string lasts until the
        // whole expression is done, so the pointer into it is good for the lookup.
        loss[cause] = std::max<int64_t>(
            0, Integer(*causes, std::string(LossCauseName(cause)).c_str()).value_or(0));
      }
    }
    run.lostAtStop = std::move(lost);
  }

  const std::string& fileName;
  std::vector<std::string>* problems;
  RunJournal journal;
  std::map<std::string, Spell> open;  // stuck calls by call and device
  int64_t lastMonoNs = 0;             // of the run's last event
  int32_t offsetMin = 0;              // the zone in force, as the events go
  int named = 0;
};

}  // namespace

int32_t LocalMsOfDay(const std::string& utcText, int32_t offsetMin) {
  if (utcText.size() < 23 || utcText[10] != 'T') return -1;
  const int32_t utcMs = ParseTimeText(std::string_view(utcText).substr(11, 12));
  if (utcMs < 0) return -1;
  constexpr int64_t kDay = 86'400'000;
  // The second kDay keeps the remainder from being negative: 00:30 at -60 min is -1,800,000, which
  // becomes 84,600,000, or 23:30. At +60 min, 23:30 gives 00:30.
  return static_cast<int32_t>(((utcMs + int64_t{offsetMin} * 60'000) % kDay + kDay) % kDay);
}

RunJournal ReadJournal(const RunFiles& files, const std::string& name,
                       std::vector<std::string>* problems) {
  JournalReader reader(name, problems);
  ReadPass(files, name, problems, [&](LineSource& lines) {
    for (TextLine line; lines.Next(&line);) reader.Line(line);
  });
  // The reader is destroyed after the result is built, so the count of unnamed lines comes last in
  // *problems, after what ReadPass adds.
  return std::move(reader).Take();
}
