// A window front's ticks on the server's thread (logger/window_ticks.h), on
// the real clock, as the window's timers would drive them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger/window_ticks.h"
#include "platform/com_runtime.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace {

// The window's timers as the logger and the ticks set them; the status
// text comes from whichever thread ticks.
class TimerWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t id, uint32_t intervalMs) override { timers[id] = intervalMs; }
  void StopTimer(uint32_t id) override { timers.erase(id); }
  void SetStatusText(const std::string&) override {
    // Rows are counted per calling thread, so a test can tell whether the window's thread or
    // another one ticked. The lock is needed because those threads can call in here while a test
    // reads the counts.
    const std::lock_guard lock(mutex);
    ++rows;
    rowsBy[std::this_thread::get_id()]++;
  }
  bool Running(uint32_t id) const { return timers.count(id) > 0; }
  int RowsBy(std::thread::id thread) {
    const std::lock_guard lock(mutex);
    return rowsBy[thread];
  }
  int Rows() {
    const std::lock_guard lock(mutex);
    return rows;
  }

  // Not covered by the mutex: the tests read it directly, so timers may be started and stopped
  // only on the test's own thread.
  std::map<uint32_t, uint32_t> timers;

 private:
  std::mutex mutex;
  int rows = 0;
  std::map<std::thread::id, int> rowsBy;
};

class WindowTicksTest : public ::testing::Test {
 protected:
  WindowTicksTest() {
    SetEnv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str());
    SetEnv("XDG_CONFIG_DIRS", (dir.path() + "/config-dirs").c_str());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    server = std::make_unique<FakeServer>();
    FakeDevice& cam = server->AddFrameSource(u"Cam");
    cam.framesPerCall = 1;
    // While `held` is set, a call into the camera blocks here and is counted once. The wait gives
    // up holdMutex, which lets Release() and HeldCalls() take it in the meantime.
    cam.onStamps = [this] {
      std::unique_lock lock(holdMutex);
      if (!held) return;
      ++heldCalls;
      released.wait(lock, [this] { return !held; });
    };
  }
  // A call still stuck in the camera is let go first, so that nothing torn down afterwards has to
  // wait for it. The ticks go before the logger they refer to, and the server before COM is
  // closed.
  ~WindowTicksTest() override {
    Release();
    ticks.reset();
    logger.reset();
    server.reset();
    CoUninitialize();
  }
  void Start() {
    logger = std::make_unique<LoggerState>(window, SystemClock());
    logger->SetPeriodMs(1000);
    ASSERT_EQ(logger->StartLogging(), "");
    ticks = std::make_unique<WindowTicks>(*logger, window, SystemClock(), true);
    ticks->Start();
  }
  void Hold() {
    const std::lock_guard lock(holdMutex);
    held = true;
  }
  void Release() {
    {
      const std::lock_guard lock(holdMutex);
      held = false;
    }
    released.notify_all();
  }
  int HeldCalls() {
    const std::lock_guard lock(holdMutex);
    return heldCalls;
  }
  // The window's timer events, each timer at its interval, until `done`
  // or 10 s.
  template <typename Done>
  bool RunTimersUntil(Done done) {
    // The next due time of each timer. A timer first seen at 0 ms with an interval of 1000 fires
    // on the first pass at or after 1000 ms, and its next interval counts from that pass.
    std::map<uint32_t, std::chrono::steady_clock::time_point> due;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      // Loops over a copy, since OnTimer can start or stop timers and so change the map.
      for (const auto& [id, ms] : std::map<uint32_t, uint32_t>(window.timers)) {
        auto& at = due.try_emplace(id, now + std::chrono::milliseconds(ms)).first->second;
        if (now < at) continue;
        at = now + std::chrono::milliseconds(ms);
        ticks->OnTimer(id);
      }
      // Forgets stopped timers, so that one started again waits its full interval instead of using
      // an old due time.
      for (auto it = due.begin(); it != due.end();) {
        it = window.Running(it->first) ? std::next(it) : due.erase(it);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  ScopedTempDir dir;
  TimerWindow window;
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<LoggerState> logger;
  std::unique_ptr<WindowTicks> ticks;
  std::mutex holdMutex;
  std::condition_variable released;
  bool held = false;
  int heldCalls = 0;
};

TEST_F(WindowTicksTest, TheServersThreadTicksAndTheWindowOnlyLooksOnceASecond) {
  Start();
  ASSERT_TRUE(ticks->OnServerThread());
  EXPECT_FALSE(window.Running(kTickTimerId));
  ASSERT_TRUE(window.Running(kWatchTimerId));
  EXPECT_GE(window.timers[kWatchTimerId], 900u);
  EXPECT_LE(window.timers[kWatchTimerId], 1000u);
  // The first row was the window's, in set-up; the next ones are not.
  ASSERT_TRUE(RunTimersUntil([&] { return window.Rows() >= 3; }));
  EXPECT_EQ(window.RowsBy(std::this_thread::get_id()), 1);
  EXPECT_TRUE(ticks->OnServerThread());
  logger->StopLogging();
  // Calls the watch timer's event by hand after the stop; the check below expects no timer to be
  // left after it.
  ticks->OnTimer(kWatchTimerId);
  EXPECT_TRUE(window.timers.empty());
}

TEST_F(WindowTicksTest, ACallOverrunningTheWaitGivesTheTicksToTheWindowUntilItReturns) {
  Start();
  Hold();
  const auto heldAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunTimersUntil([&] { return !ticks->OnServerThread(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - heldAt, std::chrono::milliseconds(500));
  // A second call into the camera would block and be counted too, so 1 shows that the window's
  // ticks did not enter it.
  EXPECT_EQ(HeldCalls(), 1);
  EXPECT_TRUE(window.Running(kTickTimerId));
  EXPECT_FALSE(window.Running(kWatchTimerId));
  // Rows go on from the window's ticks while the call is stuck.
  const int rows = window.RowsBy(std::this_thread::get_id());
  ASSERT_TRUE(
      RunTimersUntil([&] { return window.RowsBy(std::this_thread::get_id()) >= rows + 1; }));
  EXPECT_FALSE(ticks->OnServerThread());
  Release();
  ASSERT_TRUE(RunTimersUntil([&] { return ticks->OnServerThread(); }));
  EXPECT_FALSE(window.Running(kTickTimerId));
  EXPECT_TRUE(window.Running(kWatchTimerId));
}

TEST_F(WindowTicksTest, AChangeOfSettingsRunsWithTheTicksOnTheWindowsThread) {
  Start();
  bool changedHere = false;
  // Unlike the fixture's Hold(), which blocks the camera, this runs the given change before it
  // returns. `changedHere` starts false, so a change that never ran fails the test.
  ticks->Hold([&] {
    changedHere = !ticks->OnServerThread() && window.Running(kTickTimerId);
    logger->SetPeriodMs(3000);
  });
  EXPECT_TRUE(changedHere);
  EXPECT_EQ(logger->PeriodMs(), 3000u);
  // The ticks go back to the server's thread through timer events, so these have to be run before
  // checking.
  ASSERT_TRUE(RunTimersUntil([&] { return ticks->OnServerThread(); }));
  EXPECT_FALSE(window.Running(kTickTimerId));
}

}  // namespace
