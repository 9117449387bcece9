// The run's journal ("events.jsonl", docs/journal.md) read back: per run
// of the logger (each begins with its `start` event) what no row shows: the
// logger's zone and the texts it writes for "no time" and "no frame yet",
// each device's nominal rate, Tiklo's stalls, frames lost by cause, zone
// changes by their "times.csv" line, and the events the report lists at
// their time. Events and fields it does not know are passed over; a line
// that is no JSON object, an event without its fields and events before any
// `start` are named "FILE:LINE: what" and left out, as a last line without
// its line end (the logger stopped in the middle of it). Streamed: memory
// holds the figures and the lists (kept_list.h), not the lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices/frame_loss.h"
#include "report/run_folder.h"

// The logger's local time zone as its `start` tells it.
struct JournalZone {
  std::string name;
  int32_t utcOffsetMin = 0;  // local time less UTC
  std::string noTimeText;    // the time source's cell for no time
  std::string noFrameText;   // a device's time cell before its first frame
};

struct JournalDevice {
  std::string name;                   // as the server gives it (UTF-8)
  std::string label;                  // as in "times.csv"
  std::string key;                    // as in file names
  std::optional<double> nominalRate;  // fps, as the logger used it; none when not given
};

// A device in a stall of Tiklo.
struct StallDevice {
  std::string device;
  int64_t framesDue = 0;  // its rate times the stall
  int64_t delivered = 0;  // frames the server still gave for that time
};

// Tiklo did not run: no poll, no row.
struct TikloStall {
  int32_t atMs = 0;      // its start, the logger's local time of day
  double atSeconds = 0;  // its start on the monotonic clock, since the run's start
  double seconds = 0;
  std::vector<StallDevice> devices;  // none when only the files tell it
  int line = 0;                      // "events.jsonl" line; else the "times.csv" row after it
  bool fromJournal = true;           // else from a gap between "times.csv" rows
};

// An event listed at its time: source errors, stale and recovered time,
// failed opens and writes, device faults, stuck calls, zone changes and
// clock steps.
struct JournalNote {
  int line = 0;          // in "events.jsonl"
  int32_t atMs = 0;      // the logger's local time of day (its zone then)
  double atSeconds = 0;  // on the monotonic clock, since the run's start
  std::string event;     // its name, as in the journal
  std::string device;    // "" when no device is concerned
  std::string detail;    // what it says: the message, reason, file or size
};

// Devices Tiklo did not poll while a server call of theirs (or another's)
// was stuck: their frames due then are not missing frames.
struct UnpolledSpell {
  double atSeconds = 0;  // on the monotonic clock, since the run's start
  double seconds = 0;
  std::vector<std::string> labels;  // as in "times.csv"
};

struct JournalRun {
  int line = 0;  // its `start` event
  int64_t startMonoNs = 0;
  std::string startText;  // its `t`: UTC
  JournalZone zone;
  std::vector<JournalDevice> devices;
  std::vector<TikloStall> stalls;
  size_t stallsLeftOut = 0;
  std::vector<JournalNote> notes;
  size_t notesLeftOut = 0;
  // From `server_call_stuck` to its `server_call_returned` (or to the
  // run's last event); the first kListedAtMost.
  std::vector<UnpolledSpell> unpolled;
  size_t unpolledLeftOut = 0;
  // Zone changes by the first "times.csv" line in the new zone: new less old, ms.
  std::map<int, int64_t> zoneChanges;
  // By device name: frames lost of the causes `frames_lost` events named.
  std::map<std::string, FrameLoss> lostByEvents;
  // By device name, the `stop` event's totals (every cause); none without
  // a `stop` that gives them.
  std::optional<std::map<std::string, FrameLoss>> lostAtStop;
  std::string stopReason;  // "" without a `stop`
  // By device name: when the sender's clock stepped or its mapping was lost
  // (`sender_clock`), ms on the files' time line (WrittenMs: the logger's
  // local time read as UTC).
  std::map<std::string, std::vector<int64_t>> senderClockBreaks;
};

struct RunJournal {
  bool present = false;  // the folder holds "events.jsonl"
  std::vector<JournalRun> runs;
};

// Reads `name` of `files`; lines it cannot use go to *problems. One pass.
RunJournal ReadJournal(const RunFiles& files, const std::string& name,
                       std::vector<std::string>* problems);

// The local time of day (ms) of an event's `t` ("YYYY-MM-DDTHH:MM:SS.mmmZ")
// in a zone `offsetMin` off UTC; -1 for a text of another form.
int32_t LocalMsOfDay(const std::string& utcText, int32_t offsetMin);
