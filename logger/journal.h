// The run's journal, "events.jsonl" (docs/journal.md): one JSON object per
// line, written with nlohmann-json, in an OutputFile under the rules of
// "times.csv" (appending, writing by others denied, whole lines, a failed
// write cut back). While it listens, every line the debug output shows is an
// event too: a structured event said through Say carries its line as `text`;
// a line said as an event by code below the logger (DebugEventPrintf:
// write_failed, open_failed) is that event; any other line becomes a
// `message` event. Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/output_file.h"
#include "platform/printf_format.h"

// Fields keep the order they were put in, so that every line reads alike.
using JournalEvent = nlohmann::ordered_json;

class Journal final : private DebugOutputHook {
 public:
  // `clock` must outlive the journal; it stamps every event.
  explicit Journal(const Clock& clock);
  // Close().
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Listen and Close belong to the journal's owner's thread.
  // From now on the debug output's lines are events (unless another
  // journal of the process listens already). Events and lines are kept, in their order, until Start
  // writes them after the start event.
  void Listen();
  // Opens `path` (OutputFile::Open): 0 or the errno.
  int Open(const char* path);
  // Writes the run's first event, then everything kept since Listen.
  void Start(const JournalEvent& start);
  // An event named `name` with `t` (UTC) and `mono_ns` of now and, when
  // `device` is not null, `device`; the caller adds its fields.
  JournalEvent Make(std::string_view name, const std::string* device = nullptr) const;
  // Writes `event` as one line and flushes it; kept while listening before
  // Start; dropped when there is no file. Allocates.
  void Write(const JournalEvent& event);
  // Shows the formatted line on the debug output (the caller ends it with
  // '\n') and writes `event` with that line, without its end, as `text`.
  void Say(JournalEvent event, const char* format, ...) TIKLO_PRINTF_FORMAT(3, 4);
  // Stops listening, drops what is kept and closes the file. False when a
  // write or the close failed.
  bool Close();

  bool IsOpen() const { return file.IsOpen(); }

 private:
  void OnDebugOutput(const char* text) override;
  void OnDebugEvent(const DebugEvent& event, const char* text) override;
  void Append(std::string line);

  const Clock& clock;
  // Recursive: a failed write says so on the debug output, which comes
  // back here on the same thread.
  std::recursive_mutex mutex;
  OutputFile file;
  std::atomic<bool> listening{false};
  bool started = false;
  bool writing = false;          // a line is going to the file on this thread
  std::deque<std::string> kept;  // lines not yet written, each ended by '\n'
  bool hearing = false;          // the debug output's hook is this journal
};
