// The live-media server's frame sources with real GStreamer pipelines, all
// on loopback: a live test source, and sources that fail and come back.
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "tests/support/live_test_support.h"
#include "tests/support/sntp_test_server.h"
#include "tests/support/stream_test_support.h"

namespace {

// Takes the device server through a whole COM life: create it, read the device's rate, poll its
// frame history, release every interface, then check that the library counts no object left alive.
TEST_F(FrameSourceTest, ALiveTestSourceIsNumberedFromItsBufferOffsetAtTheRateOfItsCaps) {
  env.WriteConfig("frame \"Test\" source=\"videotestsrc is-live=true ! " + std::string(kRawCaps) +
                  ",framerate=30000/1001\"\n");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* made = nullptr;
  // The result is not looked at here; made starts as null, so the null check on server below
  // catches a failed creation.
  CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &made);
  auto* server = static_cast<IDeviceServer*>(made);
  ASSERT_NE(server, nullptr);
  IUnknown* device = nullptr;
  ASSERT_EQ(server->GetDevice(0, kFrameSourceClass, &device), S_OK);
  void* source = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_IFrameSource, &source), S_OK);
  double rate = 0;
  static_cast<IFrameSource*>(source)->GetFrameRate(&rate);
  // Exact equality is meant: the rate must be the quotient of the caps' fraction, not a rounded
  // 29.97.
  EXPECT_EQ(rate, 30000.0 / 1001.0);
  static_cast<IFrameSource*>(source)->Release();
  device->Release();

  void* history = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IFrameHistory, &history), S_OK);
  // The history interface was obtained first and holds its own reference, so the stamps can still
  // be read after this release.
  server->Release();
  auto* frames = static_cast<IFrameHistory*>(history);
  FrameStamp stamps[16];
  int32_t count = 0;
  // Ten frames take about a third of a second at 29.97 fps. The 5 s limit only keeps a dead source
  // from hanging the test.
  const int64_t deadline = MonotonicMs() + 5000;
  while (count < 10 && MonotonicMs() < deadline) {
    frames->GetFrameStamps(0, stamps, 16, &count, nullptr, nullptr);
    if (count < 10) usleep(20'000);
  }
  // Stamps count in units of 100 ns, hence the division of the nanosecond clock by 100.
  const int64_t nowPerf = SystemClock().MonotonicNs() / 100;
  const int64_t nowTime = SystemClock().SystemTime100ns() + kFileTimeUnixEpoch;
  ASSERT_GE(count, 10);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // The frame is the buffer offset: from 0, one by one.
    EXPECT_EQ(stamps[i].frame, stamps[0].frame + i);
    EXPECT_LE(stamps[i].perf, nowPerf);
    // 10'000'000 units are 1 s, so no stamp may be older than that.
    EXPECT_GT(stamps[i].perf, nowPerf - 10'000'000);
    // Both clocks must give a frame the same age, within 20'000 units or 2 ms.
    EXPECT_NEAR(stamps[i].time - nowTime, stamps[i].perf - nowPerf, 20'000);
  }
  // With a poll every 20 ms the loop normally ends at 10 or 11 stamps, fewer than the 16 asked
  // for, so the oldest one is still the start of the stream.
  EXPECT_LE(stamps[0].frame, 1);
  frames->Release();
  CoUninitialize();
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this checks the
  // server that was used and not a fresh copy with zeroed counters.
  void* library = dlopen(GSTSERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto liveObjects =
      reinterpret_cast<GstServerLiveObjectsFn>(dlsym(library, "GstServerLiveObjects"));
  EXPECT_EQ(liveObjects(), 0);
  dlclose(library);
}

TEST_F(FrameSourceTest, TikloCliLogsALiveSourceWithoutDropsAndTheNtpOffset) {
  // The test server's clock is set 1'500'000'000 ns ahead, which is the 1500 ms expected in the
  // rows below.
  SntpTestServer ntp(1'500'000'000);
  env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(ntp.Port()) + "\n" +
                  "frame \"Test\" source=\"videotestsrc is-live=true ! " + kRawCaps +
                  ",framerate=30000/1001\"\n");
  ASSERT_EQ(RunCli(3), 0) << err;
  EXPECT_EQ(ErrWithoutSlowCalls(), "");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Test.csv"));
  EXPECT_EQ(totals.drops, 0);
  // Three seconds give about 90 frames; asking for 60 leaves room for the start of the pipeline.
  EXPECT_GE(totals.counted, 60);
  EXPECT_LE(totals.first, 2);
  // The NTP column runs 1.5 s ahead of the system time in every row.
  const std::vector<std::string> times = Lines(env.RunFile("times.csv"));
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time;  NTP; Test;#;");
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    const std::vector<std::string> f = Split(times[i], ';');
    ASSERT_EQ(f.size(), 6u);
    // Adding a day before the remainder carries the difference over midnight: 00:00:00.500 against
    // 23:59:59.000 gives 500 - 86'399'000 + 86'400'000 = 1500 ms.
    const int64_t aheadMs =
        (TimeTextMs(f[3].substr(1)) - TimeTextMs(f[2]) + 86'400'000) % 86'400'000;
    EXPECT_NEAR(aheadMs, 1500, 1);
  }
}

TEST_F(FrameSourceTest, FailingSourcesAreReportedAndTheOthersLogOn) {
  // Nothing listens on this port, so the NTP request is answered with the refusal expected among
  // the messages.
  const uint16_t closed = FreeUdpPort();
  env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(closed) + "\n" +
                  "frame \"Cam\" source=\"v4l2src device=/dev/video99\"\n"
                  "frame \"Bad\" source=\"nosuchsrc\"\n"
                  "frame \"Good\" source=\"videotestsrc is-live=true ! " +
                  kRawCaps +
                  ",framerate=25/1\"\n"
                  "frame \"Rateless\" source=\"videotestsrc is-live=true ! " +
                  kRawCaps + ",framerate=0/1\"\n");
  const int64_t startMs = MonotonicMs();
  ASSERT_EQ(RunCli(2), 0) << err;
  // 2 s of logging, at most 1 s of set-up waiting for the sources and 1 s
  // of the stop waiting for the server's release; failing sources add
  // nothing, and a loaded machine gets 2 s of room.
  EXPECT_LT(MonotonicMs() - startMs, 6000);
  // Sorting makes the comparison independent of the order in which the devices report.
  std::vector<std::string> messages = Lines(err);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Frame source 'Bad' reports 0 frames per second; taken as 25",
                          "Frame source 'Cam' reports 0 frames per second; taken as 25",
                          "Frame source 'Rateless' reports 0 frames per second; taken as 25",
                          "gstserver: \"Bad\": cannot build the pipeline: no element \"nosuchsrc\"",
                          "gstserver: \"Cam\": Cannot identify device '/dev/video99'.",
                          "gstserver: \"QVNTP\": NTP server 127.0.0.1:" + std::to_string(closed) +
                              ": Connection refused",
                          "gstserver: \"Rateless\": the stream gives no frame rate: give rate= on "
                          "its line",
                      }));
  const std::vector<std::string> times = Lines(env.RunFile("times.csv"));
  ASSERT_GE(times.size(), 2u);
  // Devices that fail keep their columns, in the order of the configuration.
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time;  NTP; Cam;#; Bad;#; Good;#; Rateless;#;");
  const StatTotals good = ChainedStatRows(env.RunFile("Stat_Good.csv"));
  EXPECT_EQ(good.drops, 0);
  // Two seconds at 25 fps are 50 frames, and half of them is enough to show that the good source
  // kept running.
  EXPECT_GE(good.counted, 25);
}

TEST_F(FrameSourceTest, ASourceThatFailsStartsAgainWhenItComesBack) {
  constexpr int kRate = 30;
  RtpTap tap(kRate);
  // The port is held, so the source cannot bind it until the test lets go.
  uint16_t port = 0;
  const int holder = BindLoopbackUdp(&port);
  env.WriteConfig(UdpSourceLine("Feed", port, kRate));
  ChildProcess sender(SenderArgs(kRate, port, tap.Port()), env.dir() + "/sender.log");
  CliProcess cli(env.RunDir(), {"--period", "1", "--duration", "5"});
  // The port may be let go only once the failure has been reported; otherwise the source could
  // bind at its first try and nothing would be tested.
  const bool failed = cli.WaitFor(
      [](const std::string&, const std::string& text) {
        return text.find("gstserver: \"Feed\": ") != std::string::npos;
      },
      5000);
  // Closed before the assertion, which leaves the test on failure and would skip the close.
  close(holder);
  ASSERT_TRUE(failed) << cli.Err();
  EXPECT_TRUE(cli.WaitFor(
      [](const std::string&, const std::string& text) {
        return text.find("gstserver: \"Feed\": delivering again\n") != std::string::npos;
      },
      6000))
      << cli.Err();
  ASSERT_EQ(cli.Finish(15000), 0) << cli.Err();
  sender.End();
  // One report of the failure, however many retries it took.
  const std::vector<std::string> messages = Lines(cli.Err());
  ASSERT_EQ(messages.size(), 2u) << cli.Err();
  EXPECT_EQ(messages[1], "gstserver: \"Feed\": delivering again");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Feed.csv"));
  // The outage lies before the first frame, so it must not be counted as drops.
  EXPECT_EQ(totals.drops, 0);
}

}  // namespace
