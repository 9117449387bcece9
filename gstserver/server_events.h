// What the live-media server noticed about its devices and itself, held for
// IServerEvents::TakeEvents (devices/device_server.h, docs/journal.md): a
// bounded queue of JSON lines that any of the server's threads fill and the
// logger's thread empties. Every line the server writes on its debug output
// goes through here, so that none is said on standard error only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/printf_format.h"

// printf into a string: the debug-output lines the events carry.
std::string FormatLine(const char* format, ...) TIKLO_PRINTF_FORMAT(1, 2);

class ServerEvents {
 public:
  // At most this many lines and bytes wait; beyond them events are counted
  // and given as one "events_lost" event ({"events": N}) once there is room.
  static constexpr size_t kMaxLines = 2048;
  static constexpr size_t kMaxBytes = size_t{1} << 20;
  // Take refuses a smaller buffer: the "events_lost" line always fits.
  static constexpr int32_t kMinTakeBytes = 256;

  // `clock` gives each event its mono_ns and must outlive the object.
  explicit ServerEvents(const Clock& clock, size_t maxLines = kMaxLines,
                        size_t maxBytes = kMaxBytes);
  ServerEvents(const ServerEvents&) = delete;
  ServerEvents& operator=(const ServerEvents&) = delete;

  // Queues the event named `event` with "mono_ns" (now) and `fields` (an
  // object, e.g. {"position": 0, ...}; names that are not UTF-8 are kept
  // with U+FFFD). Says nothing on the debug output.
  void Add(const char* event, nlohmann::ordered_json fields = nlohmann::ordered_json::object());
  // Writes `line` (ended by '\n') on the debug output as it stands and
  // queues the event with it, without the line end, as "text".
  void Say(const char* event, nlohmann::ordered_json fields, const std::string& line);
  // A line no other event carries: a "message" event, of the device at
  // `position` in the frame-source class when it is 0 or more.
  void Message(const std::string& line, int position = -1);

  // IServerEvents::TakeEvents: moves the oldest lines that fit into
  // buffer, each ended by '\n'; *length: bytes written. S_OK when more are
  // waiting, S_FALSE when none are; E_POINTER, or E_INVALIDARG for a
  // capacity below kMinTakeBytes. A line longer than capacity is dropped
  // and counted in an "events_lost" event. Never waits for an event; the
  // lock it takes is held only while lines are moved.
  HRESULT Take(char* buffer, int32_t capacity, int32_t* length);

 private:
  void Push(std::string line);  // under mutex
  std::string LostLine(int64_t events) const;

  const Clock& clock;
  const size_t maxLines;
  const size_t maxBytes;
  std::mutex mutex;  // guards the three below
  std::deque<std::string> lines;
  size_t bytes = 0;
  int64_t lost = 0;  // events not kept since the last line queued; they follow every line
};
