// What the logger tests share: a window that records what the logger asks of
// it, and a fixture that runs each test in a fresh working directory with COM
// joined, no on-disk registry, UTC and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger_state.h"
#include "platform/com_runtime.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

class RecordingWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t id, uint32_t intervalMs) override {
    timerRunning = true;
    timerId = id;
    timerIntervalMs = intervalMs;
  }
  void StopTimer(uint32_t) override { timerRunning = false; }
  void SetStatusText(const std::string& text) override { statusTexts.push_back(text); }

  bool timerRunning = false;
  uint32_t timerId = 0;
  uint32_t timerIntervalMs = 0;
  std::vector<std::string> statusTexts;
};

// 2024-03-05 14:02:01.000 UTC, on the system clock and as FILETIME.
constexpr int64_t kSystemBase = 17096473210000000;
constexpr int64_t kFileTimeBase = 133541209210000000;
constexpr int64_t k100nsPerMs = 10000;

// The logger's waits for server calls, long enough that a fake server busy
// machine or not always answers within them: ticks then do what they would
// with a server that answers at once.
constexpr ServerCallLimits kPatientCalls = {60000, 60000, 60000, 1000};

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    PinTimeZone("UTC0");
    // Only class objects registered in this process count.
    SetEnv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str());
    SetEnv("XDG_CONFIG_DIRS", (dir.path() + "/config-dirs").c_str());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    server = std::make_unique<FakeServer>();
    clock.tickMs = 5000;
    clock.monotonicNs = 7000000000;
    clock.system100ns = kSystemBase + 457 * k100nsPerMs;
  }
  ~LoggerTest() override {
    logger.reset();
    server.reset();
    CoUninitialize();
  }

  // A fresh server in place of the current one, which is revoked first: real
  // COM refuses a second registration of a class while the first stands.
  void NewServer() {
    server.reset();
    server = std::make_unique<FakeServer>();
  }
  // Starts the logger; the test expects set-up to succeed.
  void Start(uint32_t periodMs = 60000) {
    logger = std::make_unique<LoggerState>(window, clock, kPatientCalls);
    logger->SetIdentity("tiklo-test", "0.0");
    logger->SetPeriodMs(periodMs);
    ASSERT_EQ(logger->StartLogging(), "");
  }
  // Moves every clock on by `ms` and runs one tick.
  void TickAfter(uint32_t ms) {
    clock.tickMs += ms;
    clock.monotonicNs += static_cast<int64_t>(ms) * 1000000;
    clock.system100ns += static_cast<int64_t>(ms) * k100nsPerMs;
    logger->OnTick();
  }

  ScopedTempDir dir;
  FakeClock clock;
  RecordingWindow window;
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<LoggerState> logger;
};

// The names of the logger's devices, in list order.
inline std::vector<std::string> NamesOf(const LoggerState& logger) {
  std::vector<std::string> names;
  for (const Device& device : logger.Devices()) names.push_back(device.name);
  return names;
}

// A stamp of frame `frame` arriving `ms` after kFileTimeBase.
inline FrameStamp StampAt(int64_t frame, int64_t ms) {
  return FrameStamp{frame, kFileTimeBase + ms * k100nsPerMs, frame * 1000, 0};
}

// "Cam 00", "Cam 01" and so on.
inline std::u16string NumberedName(int i) {
  return u"Cam " +
         std::u16string{static_cast<char16_t>(u'0' + i / 10), static_cast<char16_t>(u'0' + i % 10)};
}
