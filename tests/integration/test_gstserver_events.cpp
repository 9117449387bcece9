// What the live-media server says for the run's journal, taken through
// IServerEvents: failing sources and time source in this process, and a
// stream of real size while the server's process stands still; and that
// its threads sleep while its stream is quiet.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "platform/com_runtime.h"
#include "tests/support/live_test_support.h"
#include "tests/support/server_event_lines.h"
#include "tests/support/sntp_test_server.h"

namespace {

// 320x240 raw video: 80 datagrams a frame, 2.9 MB/s at 25 fps; the
// system's default receive buffer holds 40 ms of it.
constexpr int kRate = 25;
constexpr const char* kBigRaw = "video/x-raw,format=I420,width=320,height=240";
constexpr const char* kBigRtpCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,"
    "depth=(string)8,width=(string)320,height=(string)240";

std::string BigStreamLine(uint16_t port) {
  return "frame \"Big\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " caps=\"" + kBigRtpCaps + "\"' rtp rate=" + std::to_string(kRate) + "\n";
}

std::vector<std::string> BigSenderArgs(uint16_t port) {
  return {"gst-launch-1.0",
          "-q",
          "videotestsrc",
          "is-live=true",
          "!",
          std::string(kBigRaw) + ",framerate=" + std::to_string(kRate) + "/1",
          "!",
          "rtpvrawpay",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(port)};
}

// 2 s of the stream with the kernel's bookkeeping, as the server asks: about 8 MB.
constexpr int64_t kBigBufferBytes = 8'000'000;

int64_t ReceiveBufferLimit() {
  int64_t limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  return limit;
}

// Runs what follows without the right to pass net.core.rmem_max; a process
// that is not root has none anyway.
const std::vector<std::string> kWithoutNetAdmin =
    geteuid() == 0 ? std::vector<std::string>{"setpriv", "--inh-caps=-net_admin",
                                              "--bounding-set=-net_admin", "--"}
                   : std::vector<std::string>{};

int64_t Sum(const std::vector<nlohmann::json>& events, const char* field) {
  int64_t sum = 0;
  for (const nlohmann::json& event : events) sum += event.value(field, int64_t{0});
  return sum;
}

// The voluntary context switches of every thread of this process but the
// caller's so far: how often they slept and woke.
int64_t OtherThreadsWakeUps() {
  int64_t sum = 0;
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(kField)) sum += std::stoll(line.substr(kField.size()));
    }
  }
  return sum;
}

class ServerEventsTest : public testing::Test {
 protected:
  void TearDown() override {
    void* library = dlopen(GSTSERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    auto liveObjects =
        reinterpret_cast<GstServerLiveObjectsFn>(dlsym(library, "GstServerLiveObjects"));
    ASSERT_NE(liveObjects, nullptr);
    EXPECT_EQ(liveObjects(), 0);
    dlclose(library);
  }

  // The server's process, its events and frames: gstserver_host.
  struct Host {
    std::vector<nlohmann::json> events;
    int64_t missing = -1;
    int64_t frames = 0;
    int64_t longestStepMs = 0;  // between the arrivals of two frames seen
  };

  // Waits (at most timeoutMs) for `text` in the file.
  static bool WaitForText(const std::string& file, const std::string& text, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (ReadFile(file).find(text) == std::string::npos) {
      if (MonotonicMs() > deadline) return false;
      usleep(20'000);
    }
    return true;
  }

  static Host ReadHost(const std::string& file) {
    Host host;
    for (const std::string& line : Lines(ReadFile(file))) {
      long long first = 0;
      long long last = 0;
      long long missing = 0;
      long long longest = 0;
      if (std::sscanf(line.c_str(), "frames %lld %lld %lld %lld", &first, &last, &missing,
                      &longest) == 4) {
        host.missing = missing;
        host.frames = last - first + 1;
        host.longestStepMs = longest;
      } else if (!line.empty() && line[0] == '{') {
        host.events.push_back(nlohmann::json::parse(line));
      }
    }
    return host;
  }

  LiveServerEnvironment env;
};

TEST_F(ServerEventsTest, FailingSourcesAndAnUnreachableTimeSourceAreEventsWithTheirLines) {
  const uint16_t closed = FreeUdpPort();
  env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(closed) + "\n" +
                  "frame \"Cam\" source=\"v4l2src device=/dev/video99\"\n"
                  "frame \"Bad\" source=\"nosuchsrc\"\n");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out),
            S_OK);
  auto* server = static_cast<IDeviceServer*>(out);
  ASSERT_EQ(server->QueryInterface(IID_IServerEvents, &out), S_OK);
  auto* events = static_cast<IServerEvents*>(out);
  char small[255];
  int32_t length = -1;
  EXPECT_EQ(events->TakeEvents(small, sizeof small, &length), E_INVALIDARG);
  EXPECT_EQ(length, 0);
  const auto take = [&](char* buffer, int32_t capacity, int32_t* taken) {
    return events->TakeEvents(buffer, capacity, taken);
  };
  // Both sources fall silent 1 s after the start.
  std::vector<nlohmann::json> said;
  for (int64_t deadline = MonotonicMs() + 5000;
       EventsNamed(said, "source_silent").size() < 2 && MonotonicMs() < deadline;) {
    for (nlohmann::json& event : TakeEventLines(take)) said.push_back(std::move(event));
    usleep(50'000);
  }
  events->Release();
  server->Release();
  CoUninitialize();

  const std::vector<nlohmann::json> errors = EventsNamed(said, "source_error");
  ASSERT_EQ(errors.size(), 2u) << nlohmann::json(said).dump(1);
  for (const nlohmann::json& error : errors) {
    const bool cam = error["position"] == 0;
    const std::string message = cam ? "Cannot identify device '/dev/video99'."
                                    : "cannot build the pipeline: no element \"nosuchsrc\"";
    EXPECT_EQ(error["message"], message);
    EXPECT_EQ(error["text"],
              std::string("gstserver: \"") + (cam ? "Cam" : "Bad") + "\": " + message);
    if (cam) {
      EXPECT_EQ(error["element"], "v4l2src0");
    }
  }
  const std::vector<nlohmann::json> stale = EventsNamed(said, "time_source_stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["time_source"], "QVNTP");
  EXPECT_EQ(stale[0]["text"], "gstserver: \"QVNTP\": NTP server 127.0.0.1:" +
                                  std::to_string(closed) + ": Connection refused");
  EXPECT_EQ(EventsNamed(said, "source_silent").size(), 2u);
  EXPECT_TRUE(EventsNamed(said, "source_resumed").empty());
}

// Nothing comes on the stream and nobody polls: no thread of the server
// wakes (a pipeline's bus, a beat, a tick would, 10 times a second each).
// Windows of 2 s until one is quiet, the first ones holding the start.
TEST_F(ServerEventsTest, TheServersThreadsDoNotWakeWhileItsStreamIsQuiet) {
  constexpr int64_t kMostWakeUps = 4;
  env.WriteConfig(BigStreamLine(FreeUdpPort()));
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IFrameHistory, &out),
            S_OK);
  auto* history = static_cast<IFrameHistory*>(out);
  int64_t least = INT64_MAX;
  for (int window = 0; window < 3 && least > kMostWakeUps; ++window) {
    const int64_t before = OtherThreadsWakeUps();
    usleep(2'000'000);
    least = std::min(least, OtherThreadsWakeUps() - before);
  }
  history->Release();
  CoUninitialize();
  std::printf("the server's threads woke %lld times in 2 s\n", static_cast<long long>(least));
  EXPECT_LE(least, kMostWakeUps);
}

// The server's process stopped while a stream of real size comes: the
// kernel holds what comes meanwhile in the receive buffer the server asked
// for. What it cannot hold it counts, and only those frames are lost, as
// the host's.
TEST_F(ServerEventsTest, AStallOfTheServersProcessLosesNoFrameOrOnlyWhatTheKernelDropped) {
  struct Case {
    int stallMs;
    bool limited;   // without the right to pass net.core.rmem_max
    bool lossless;  // the buffer holds it all (3.3 s of this stream)
  };
  const Case cases[] = {{500, false, true}, {3000, false, true}, {3000, true, false}};
  // Root passes net.core.rmem_max; others get the buffer only below it.
  const bool granted = geteuid() == 0 || ReceiveBufferLimit() >= kBigBufferBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallMs);
    const uint16_t port = FreeUdpPort();
    env.WriteConfig(BigStreamLine(port));
    ChildProcess sender(BigSenderArgs(port), env.dir() + "/sender.log");
    const std::string log =
        env.dir() + "/host-" + std::to_string(c.stallMs) + (c.limited ? "-limited" : "") + ".log";
    const int seconds = 4 + c.stallMs / 1000;
    std::vector<std::string> args = {GSTSERVER_HOST_PATH, std::to_string(seconds)};
    if (c.limited) args.insert(args.begin(), kWithoutNetAdmin.begin(), kWithoutNetAdmin.end());
    ChildProcess host(args, log);
    // Past the first second, which sizes the buffer.
    ASSERT_TRUE(WaitForText(log, "seen 50\n", 8000)) << ReadFile(log);
    host.Signal(SIGSTOP);
    usleep(c.stallMs * 1000);  // the stall itself
    host.Signal(SIGCONT);
    ASSERT_TRUE(WaitForText(log, "done\n", (seconds + 10) * 1000)) << ReadFile(log);
    sender.End();
    const Host got = ReadHost(log);
    const std::vector<nlohmann::json> overflows = EventsNamed(got.events, "receive_overflow");
    const std::vector<nlohmann::json> lost = EventsNamed(got.events, "frames_lost");
    EXPECT_GE(got.frames, (seconds - 2) * kRate);
    for (const nlohmann::json& loss : lost) EXPECT_EQ(loss["cause"], "host") << loss.dump();
    EXPECT_EQ(got.missing, Sum(lost, "frames"));
    EXPECT_EQ(got.missing > 0, Sum(overflows, "datagrams") > 0) << nlohmann::json(overflows).dump();
    if (c.lossless && granted) {
      EXPECT_EQ(got.missing, 0);
      // Each frame's arrival is the kernel's receive time of its datagrams,
      // not when the stopped process read them.
      EXPECT_LT(got.longestStepMs, c.stallMs / 2);
    }
    if (!c.limited && granted) {
      EXPECT_TRUE(EventsNamed(got.events, "receive_buffer").empty());
    }
    std::printf(
        "stall %d ms%s: %lld frames, %lld missing, %lld datagrams dropped, longest step "
        "%lld ms\n",
        c.stallMs, c.limited ? " (buffer cut)" : "", static_cast<long long>(got.frames),
        static_cast<long long>(got.missing), static_cast<long long>(Sum(overflows, "datagrams")),
        static_cast<long long>(got.longestStepMs));
  }
}

// Without the right to pass net.core.rmem_max (CAP_NET_ADMIN) the server
// gets less than it asks for 2 s of the stream, and says so once.
TEST_F(ServerEventsTest, AReceiveBufferTheKernelCutsIsSaidOnceNamingTheLimit) {
  const int64_t limit = ReceiveBufferLimit();
  if (limit >= kBigBufferBytes) GTEST_SKIP() << "net.core.rmem_max holds the stream: " << limit;
  const uint16_t port = FreeUdpPort();
  env.WriteConfig(BigStreamLine(port));
  ChildProcess sender(BigSenderArgs(port), env.dir() + "/sender.log");
  const std::string log = env.dir() + "/host.log";
  std::vector<std::string> args = kWithoutNetAdmin;
  args.insert(args.end(), {GSTSERVER_HOST_PATH, "3"});
  ChildProcess host(args, log);
  ASSERT_TRUE(WaitForText(log, "done\n", 15000)) << ReadFile(log);
  const std::vector<nlohmann::json> buffers = EventsNamed(ReadHost(log).events, "receive_buffer");
  ASSERT_EQ(buffers.size(), 1u) << ReadFile(log);
  EXPECT_EQ(buffers[0]["position"], 0);
  EXPECT_GT(buffers[0]["asked_bytes"].get<int64_t>(), 6'000'000);
  EXPECT_LE(buffers[0]["granted_bytes"].get<int64_t>(), limit);
  const std::string text = buffers[0]["text"];
  EXPECT_NE(text.find("net.core.rmem_max"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(buffers[0]["asked_bytes"].get<int64_t>())), std::string::npos);
}

}  // namespace
