// Where a frame was lost, as the journal, the report and the metrics name
// it (docs/journal.md, "Lost frames"). Shared by the servers that can tell
// and the logger that counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class LossCause : uint8_t { kNetwork, kHost, kSender, kUnknown };

inline constexpr int kLossCauses = 4;

// "network", "host", "sender", "unknown": the names in every output.
constexpr std::string_view LossCauseName(LossCause cause) {
  switch (cause) {
    case LossCause::kNetwork:
      return "network";
    case LossCause::kHost:
      return "host";
    case LossCause::kSender:
      return "sender";
    case LossCause::kUnknown:
      break;
  }
  return "unknown";
}

// The cause a name gives; none for a name that is no cause.
constexpr std::optional<LossCause> LossCauseNamed(std::string_view name) {
  for (int i = 0; i < kLossCauses; ++i) {
    const auto cause = static_cast<LossCause>(i);
    if (LossCauseName(cause) == name) return cause;
  }
  return std::nullopt;
}

// Frames lost per cause.
struct FrameLoss {
  int64_t frames[kLossCauses] = {};
  int64_t& operator[](LossCause cause) { return frames[static_cast<int>(cause)]; }
  int64_t operator[](LossCause cause) const { return frames[static_cast<int>(cause)]; }
};
