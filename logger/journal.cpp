#include "logger/journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logger/time_text.h"

namespace {

// The line Say is showing on this thread: it comes back through the hook
// and must not become a message of its own.
thread_local const char* sayingText = nullptr;

// A debug-output line as an event's `text`: without its line end.
std::string LineText(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return std::string(text, length);
}

}  // namespace

Journal::Journal(const Clock& clock) : clock(clock) {}

Journal::~Journal() { Close(); }

void Journal::Listen() {
  if (listening.exchange(true)) return;
  // Not under the mutex: the hook's calls take it. One journal of the
  // process hears the debug output; another one that listens meanwhile
  // keeps only its own events.
  DebugOutputHook* replaced = SetDebugOutputHook(this);
  hearing = replaced == nullptr;
  if (!hearing) SetDebugOutputHook(replaced);
}

int Journal::Open(const char* path) {
  std::lock_guard lock(mutex);
  return file.Open(path);
}

void Journal::Start(const JournalEvent& start) {
  std::lock_guard lock(mutex);
  started = true;
  // The start event goes first, before what was kept while setting up.
  kept.push_front(start.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  Append("");
}

JournalEvent Journal::Make(std::string_view name, const std::string* device) const {
  JournalEvent event;
  event["t"] = FormatUtcIso8601(clock.SystemTime100ns());
  event["mono_ns"] = clock.MonotonicNs();
  event["event"] = name;
  if (device) event["device"] = *device;
  return event;
}

void Journal::Write(const JournalEvent& event) {
  // Names from the server need not be UTF-8: each invalid byte becomes
  // U+FFFD, so that every line stays JSON.
  Append(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Journal::Say(JournalEvent event, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sayingText = text;
  DebugOutput(text);
  sayingText = nullptr;
  event["text"] = LineText(text);
  Write(event);
}

void Journal::OnDebugOutput(const char* text) {
  if (sayingText != nullptr && std::strcmp(sayingText, text) == 0) return;
  // One event per line; a text may hold several.
  for (const char* line = text; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
    size_t shown = length;
    if (shown > 0 && line[shown - 1] == '\r') --shown;
    if (shown > 0) {
      JournalEvent event = Make("message");
      event["text"] = std::string(line, shown);
      Write(event);
    }
    line += length;
    if (*line == '\n') ++line;
  }
}

void Journal::OnDebugEvent(const DebugEvent& said, const char* text) {
  JournalEvent event = Make(said.name);
  for (const DebugEventField& field : said.fields) {
    if (field.number) {
      event[field.name] = *field.number;
    } else {
      event[field.name] = field.text;
    }
  }
  event["text"] = LineText(text);
  Write(event);
}

void Journal::Append(std::string line) {
  std::lock_guard lock(mutex);
  if (!listening && !started) return;
  if (!line.empty()) kept.push_back(std::move(line));
  // A failed write's report comes back here while the file is in use: it
  // waits in `kept` until the write in progress is done.
  if (!started || writing) return;
  if (!file.IsOpen()) {
    kept.clear();
    return;
  }
  writing = true;
  while (!kept.empty()) {
    const std::string next = std::move(kept.front());
    kept.pop_front();
    file.Write(next);
    file.Flush();
  }
  writing = false;
}

bool Journal::Close() {
  // Not under the mutex: taking the hook away waits for its calls, which
  // take it.
  if (listening.exchange(false) && hearing) {
    SetDebugOutputHook(nullptr);
    hearing = false;
  }
  std::lock_guard lock(mutex);
  started = false;
  kept.clear();
  return file.Close();
}
