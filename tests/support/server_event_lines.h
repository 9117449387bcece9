// The events a live-media server kept, read as the logger reads them: in
// buffers of `capacity` bytes until none is left, each line parsed as JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device_server.h"

// Takes through `take` (a ServerEvents or an IServerEvents); every line must
// be a JSON object ended by '\n'.
template <typename Take>
std::vector<nlohmann::json> TakeEventLines(const Take& take, int32_t capacity = 4096) {
  std::vector<nlohmann::json> events;
  std::vector<char> buffer(static_cast<size_t>(capacity));
  for (int calls = 0; calls < 10000; ++calls) {
    int32_t length = -1;
    const HRESULT hr = take(buffer.data(), capacity, &length);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    EXPECT_GE(length, 0);
    EXPECT_LE(length, capacity);
    std::string text(buffer.data(), static_cast<size_t>(std::max(length, 0)));
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << text;
      if (end == std::string::npos) break;
      const nlohmann::json event = nlohmann::json::parse(text.substr(start, end - start), nullptr,
                                                         /*allow_exceptions=*/false);
      EXPECT_TRUE(event.is_object()) << text.substr(start, end - start);
      if (event.is_object()) {
        EXPECT_TRUE(event.contains("event") && event.contains("mono_ns")) << event.dump();
        events.push_back(event);
      }
      start = end + 1;
    }
    if (hr != S_OK) break;
  }
  return events;
}

// The events named `name`.
inline std::vector<nlohmann::json> EventsNamed(const std::vector<nlohmann::json>& events,
                                               const std::string& name) {
  std::vector<nlohmann::json> named;
  for (const nlohmann::json& event : events) {
    if (event.value("event", "") == name) named.push_back(event);
  }
  return named;
}
