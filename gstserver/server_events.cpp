/*
 * Turns events into JSON lines and holds them in a bounded queue until Take copies them out.
 * Message and Say end in Add, which builds the line before taking the lock that Push relies on.
 * Events that find no room are only counted in lost; that count goes out as a line of its own,
 * through the next Push that has room or through a Take that empties the queue.
 */
#include "gstserver/server_events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/debug_output.h"

std::string FormatLine(const char* format, ...) {
  // Text beyond 1023 characters is cut off.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

ServerEvents::ServerEvents(const Clock& clock, size_t maxLines, size_t maxBytes)
    : clock(clock), maxLines(maxLines), maxBytes(maxBytes) {}

void ServerEvents::Add(const char* event, nlohmann::ordered_json fields) {
  nlohmann::ordered_json line = {{"event", event}, {"mono_ns", clock.MonotonicNs()}};
  // A field named event or mono_ns would replace the value set above.
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  // Device names come from the configuration file as they stand.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lock(mutex);
  Push(std::move(text));
}

void ServerEvents::Say(const char* event, nlohmann::ordered_json fields, const std::string& line) {
  DebugOutput(line.c_str());
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  fields["text"] = std::move(text);
  Add(event, std::move(fields));
}

void ServerEvents::Message(const std::string& line, int position) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (position >= 0) fields["position"] = position;
  Say("message", std::move(fields), line);
}

std::string ServerEvents::LostLine(int64_t events) const {
  const nlohmann::ordered_json line = {
      {"event", "events_lost"}, {"mono_ns", clock.MonotonicNs()}, {"events", events}};
  return line.dump() + '\n';
}

void ServerEvents::Push(std::string line) {
  // Room for the line, and for the count of those lost before it.
  const size_t need = lost > 0 ? 2 : 1;
  // The count line is not built yet, so kMinTakeBytes stands for its size. While events are lost,
  // a line needs two free places: with maxLines 2048, at most 2046 may be waiting.
  const size_t lostBytes = lost > 0 ? kMinTakeBytes : 0;
  if (lines.size() + need > maxLines || bytes + line.size() + lostBytes > maxBytes) {
    ++lost;
    return;
  }
  if (lost > 0) {
    std::string count = LostLine(lost);
    bytes += count.size();
    lines.push_back(std::move(count));
    lost = 0;
  }
  bytes += line.size();
  lines.push_back(std::move(line));
}

HRESULT ServerEvents::Take(char* buffer, int32_t capacity, int32_t* length) {
  if (length == nullptr) return E_POINTER;
  *length = 0;
  if (buffer == nullptr) return E_POINTER;
  if (capacity < kMinTakeBytes) return E_INVALIDARG;
  const size_t room = static_cast<size_t>(capacity);
  size_t used = 0;
  std::lock_guard lock(mutex);
  while (!lines.empty()) {
    std::string& line = lines.front();
    if (line.size() > room) {
      bytes -= line.size();
      // Replaced in place, so the loss keeps its position in the order; if the new line does not
      // fit behind those already copied, a later call gives it.
      line = LostLine(1);
      bytes += line.size();
    }
    if (used + line.size() > room) break;
    std::memcpy(buffer + used, line.data(), line.size());
    used += line.size();
    bytes -= line.size();
    lines.pop_front();
  }
  if (lines.empty() && lost > 0) {
    const std::string count = LostLine(lost);
    if (used + count.size() <= room) {
      std::memcpy(buffer + used, count.data(), count.size());
      used += count.size();
      lost = 0;
    }
  }
  *length = static_cast<int32_t>(used);
  // A lost count that did not fit also gives S_OK, so the caller knows to come back for it.
  return lines.empty() && lost == 0 ? S_FALSE : S_OK;
}
