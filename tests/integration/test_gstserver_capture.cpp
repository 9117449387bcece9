// Capture times through the registry-loaded live-media server: the stamps'
// `reserved` against senders whose clocks the test sets (reports on the
// RTCP port and on the RTP port, the ntp-64 extension, a step, reports
// that stop, none), a real rtpbin sending its reports from the system
// clock, and rtphdrextntp64 on a GStreamer sender; with the sender_clock
// events each says and what ICaptureTimes answers.
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "tests/support/live_test_support.h"
#include "tests/support/rtp_clock_sender.h"
#include "tests/support/server_event_lines.h"
#include "tests/support/sntp_test_server.h"
#include "tests/support/udp_relay.h"

namespace {

constexpr const char* kJpegCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26";
constexpr const char* kRawCaps = "video/x-raw,format=I420,width=64,height=48,framerate=25/1";
constexpr const char* kRawRtpCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,"
    "depth=(string)8,width=(string)64,height=(string)48";
constexpr const char* kNtp64 = "urn:ietf:params:rtp-hdrext:ntp-64";
constexpr int64_t kMs = 10'000;  // 100 ns units
// The GStreamer sender's ntp-64 times run this far ahead of the system clock.
constexpr int64_t kExtensionAheadMs = 5000;

std::string SourceLine(int index, uint16_t port, const std::string& caps) {
  return "frame \"S" + std::to_string(index) +
         "\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) + " caps=\"" + caps +
         "\"' rtp rate=25\n";
}

// gst-launch-1.0 with rtpbin: raw-video RTP to rtpPort, its reports from
// the system clock to rtcpPort.
std::vector<std::string> RtpbinSender(uint16_t rtpPort, uint16_t rtcpPort) {
  return {"gst-launch-1.0",
          "-q",
          "rtpbin",
          "name=b",
          "videotestsrc",
          "is-live=true",
          "!",
          kRawCaps,
          "!",
          "rtpvrawpay",
          "!",
          "b.send_rtp_sink_0",
          "b.send_rtp_src_0",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(rtpPort),
          "b.send_rtcp_src_0",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(rtcpPort),
          "sync=false",
          "async=false"};
}

struct Case {
  const char* name;
  ClockSenderPlan plan;
  std::vector<std::string> said;  // the states of its sender_clock events, in order
  int64_t leastKnown;             // frames with a capture time, at least
  int64_t mostKnownFrame;         // the last frame with one, at most (-1: any)
  int64_t mostWrong;              // frames whose capture time is off the truth, at most
};

using Reports = ClockSenderPlan::Reports;

const Case kCases[] = {
    {"RtcpPortTwoSecondsAhead", {.offsetMs = 2000}, {"first_report"}, 240, -1, 0},
    {"MuxedFiveHundredPpmFast",
     {.reports = Reports::kMuxed, .ppm = 500},
     {"first_report"},
     240,
     -1,
     0},
    // Off until the report after the step (20 ms on) is read: a frame, or
    // a few where the report's thread is late.
    {"Stepped", {.stepAtMs = 3000, .stepMs = 300}, {"first_report", "step"}, 240, -1, 3},
    // The last report at 2.52 s; 2 s later (4.52 s, frame 113) they have
    // stopped, later by as much as the report was sent late.
    {"ReportsStop",
     {.reportsUntilMs = 3000},
     {"first_report", "reports_stopped"},
     100,
     RtpClockSender::kFirstFrame + 125,
     0},
    {"Ntp64Only",
     {.reports = Reports::kNone, .ppm = -300, .ntp64Id = 5},
     {"first_report"},
     249,
     -1,
     0},
    {"NoReports", {.reports = Reports::kNone}, {"none"}, 0, -1, 0},
};

// A GStreamer sender whose payloader adds the ntp-64 extension
// (rtphdrextntp64, enabled by the extmap of its caps), its times the
// buffers' running times on the system clock, kExtensionAheadMs ahead.
class ExtensionSender {
 public:
  explicit ExtensionSender(uint16_t port) {
    const std::string description = std::string("videotestsrc is-live=true ! ") + kRawCaps +
                                    " ! rtpvrawpay name=pay ! application/x-rtp,extmap-1=(string)" +
                                    kNtp64 +
                                    " ! udpsink host=127.0.0.1 port=" + std::to_string(port);
    pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
    GstPad* pad = gst_element_get_static_pad(pay, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Stamp, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(pay);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~ExtensionSender() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  ExtensionSender(const ExtensionSender&) = delete;
  ExtensionSender& operator=(const ExtensionSender&) = delete;

 private:
  static GstPadProbeReturn Stamp(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* sender = static_cast<ExtensionSender*>(self);
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    if (sender->zeroNtpNs == 0) {
      // The system time at running time 0, read once: the times then step
      // exactly as the buffers' do.
      GstClock* clock = gst_element_get_clock(sender->pipeline);
      if (clock == nullptr) return GST_PAD_PROBE_OK;
      const int64_t runningNs = static_cast<int64_t>(gst_clock_get_time(clock)) -
                                static_cast<int64_t>(gst_element_get_base_time(sender->pipeline));
      gst_object_unref(clock);
      sender->zeroNtpNs = RealtimeNs() - runningNs + kExtensionAheadMs * 1'000'000 +
                          int64_t{2208988800} * 1'000'000'000;
    }
    const int64_t ntpNs = sender->zeroNtpNs + static_cast<int64_t>(GST_BUFFER_PTS(buffer));
    GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ntp");
    gst_buffer_add_reference_timestamp_meta(buffer, caps, static_cast<GstClockTime>(ntpNs),
                                            GST_CLOCK_TIME_NONE);
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline = nullptr;
  int64_t zeroNtpNs = 0;  // the streaming thread's
};

class CaptureTimesTest : public testing::Test {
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

  LiveServerEnvironment env;
};

TEST_F(CaptureTimesTest, StampsCarryTheSendersCaptureTimes) {
  const size_t cases = std::size(kCases);
  std::vector<uint16_t> ports;
  std::string config;
  for (size_t i = 0; i < cases; ++i) {
    ports.push_back(FreeRtpPort());
    const std::string caps =
        std::string(kJpegCaps) +
        (kCases[i].plan.ntp64Id > 0
             ? ",extmap-" + std::to_string(kCases[i].plan.ntp64Id) + "=(string)" + kNtp64
             : "");
    config += SourceLine(static_cast<int>(i), ports[i], caps);
  }
  const size_t rtpbinAt = cases;
  const size_t extensionAt = cases + 1;
  const uint16_t rtpbinPort = FreeRtpPort();
  const uint16_t extensionPort = FreeRtpPort();
  config += SourceLine(static_cast<int>(rtpbinAt), rtpbinPort, kRawRtpCaps);
  config += SourceLine(static_cast<int>(extensionAt), extensionPort,
                       std::string(kRawRtpCaps) + ",extmap-1=(string)" + kNtp64);
  env.WriteConfig(config);
  gst_init(nullptr, nullptr);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out),
            S_OK);
  auto* server = static_cast<IDeviceServer*>(out);
  ASSERT_EQ(server->QueryInterface(IID_IFrameHistory, &out), S_OK);
  auto* history = static_cast<IFrameHistory*>(out);
  ASSERT_EQ(server->QueryInterface(IID_IServerEvents, &out), S_OK);
  auto* events = static_cast<IServerEvents*>(out);
  ASSERT_EQ(server->QueryInterface(IID_ICaptureTimes, &out), S_OK);
  auto* captureTimes = static_cast<ICaptureTimes*>(out);
  EXPECT_EQ(captureTimes->HasCaptureTimes(static_cast<int32_t>(cases + 2)), E_INVALIDARG);

  // rtpbin sends its reports from the system clock (NTP time of the
  // real-time clock) to the RTCP port.
  ChildProcess rtpbin(RtpbinSender(rtpbinPort, static_cast<uint16_t>(rtpbinPort + 1)),
                      env.dir() + "/rtpbin.log");
  ExtensionSender extension(extensionPort);
  std::vector<std::unique_ptr<RtpClockSender>> senders;
  for (size_t i = 0; i < cases; ++i) {
    senders.push_back(std::make_unique<RtpClockSender>(ports[i], kCases[i].plan));
  }

  std::vector<std::map<int64_t, FrameStamp>> stamps(cases + 2);
  std::vector<nlohmann::json> said;
  const auto take = [&](char* buffer, int32_t capacity, int32_t* taken) {
    return events->TakeEvents(buffer, capacity, taken);
  };
  std::vector<FrameStamp> buffer(4095);
  const int64_t deadline = MonotonicMs() + 30'000;
  bool sent = false;
  while (!sent && MonotonicMs() < deadline) {
    usleep(100'000);
    for (size_t i = 0; i < stamps.size(); ++i) {
      int32_t count = 0;
      ASSERT_EQ(
          history->GetFrameStamps(static_cast<int32_t>(i), buffer.data(),
                                  static_cast<int32_t>(buffer.size()), &count, nullptr, nullptr),
          S_OK);
      for (int32_t k = 0; k < count; ++k) stamps[i][buffer[k].frame] = buffer[k];
    }
    for (nlohmann::json& event : TakeEventLines(take)) said.push_back(std::move(event));
    sent = true;
    for (const auto& sender : senders) sent = sent && sender->Done();
  }
  ASSERT_TRUE(sent);
  // Frames held by the numbering go out with the polls after the stream ended.
  usleep(700'000);
  for (size_t i = 0; i < cases; ++i) {
    int32_t count = 0;
    history->GetFrameStamps(static_cast<int32_t>(i), buffer.data(),
                            static_cast<int32_t>(buffer.size()), &count, nullptr, nullptr);
    for (int32_t k = 0; k < count; ++k) stamps[i][buffer[k].frame] = buffer[k];
  }
  for (nlohmann::json& event : TakeEventLines(take)) said.push_back(std::move(event));
  std::vector<HRESULT> has;
  for (size_t i = 0; i < stamps.size(); ++i) {
    has.push_back(captureTimes->HasCaptureTimes(static_cast<int32_t>(i)));
  }
  captureTimes->Release();
  events->Release();
  history->Release();
  server->Release();
  CoUninitialize();

  const std::vector<nlohmann::json> clockEvents = EventsNamed(said, "sender_clock");
  const auto statesOf = [&](size_t position) {
    std::vector<std::string> states;
    for (const nlohmann::json& event : clockEvents) {
      if (event["position"] == position) states.push_back(event["state"]);
    }
    return states;
  };
  for (size_t i = 0; i < cases; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statesOf(i), c.said) << nlohmann::json(clockEvents).dump(1);
    // Numbering unchanged by the reports beside the frames: every frame, no gap.
    ASSERT_FALSE(stamps[i].empty());
    EXPECT_EQ(stamps[i].begin()->first, RtpClockSender::kFirstFrame);
    EXPECT_EQ(stamps[i].rbegin()->first, RtpClockSender::kFirstFrame + c.plan.frames - 1);
    EXPECT_EQ(static_cast<int64_t>(stamps[i].size()), c.plan.frames);
    int64_t known = 0;
    int64_t wrong = 0;
    int64_t lastKnown = -1;
    for (const auto& [frame, stamp] : stamps[i]) {
      if (stamp.reserved == 0) continue;
      ++known;
      lastKnown = frame;
      wrong += std::abs(stamp.reserved - senders[i]->CaptureOf(frame)) > kMs / 2;
    }
    EXPECT_GE(known, c.leastKnown);
    EXPECT_LE(wrong, c.mostWrong);
    if (c.mostKnownFrame >= 0) {
      EXPECT_LE(lastKnown, c.mostKnownFrame);
    }
    EXPECT_EQ(has[i], c.said == std::vector<std::string>{"none"} ? S_FALSE : S_OK);
    for (const nlohmann::json& event : clockEvents) {
      if (event["position"] != i) continue;
      if (event["state"] == "step") {
        EXPECT_NEAR(event["size_ms"].get<double>(), static_cast<double>(c.plan.stepMs), 0.5);
      }
      if (event["state"] == "first_report") {
        EXPECT_EQ(event["via"], c.plan.ntp64Id > 0 ? "ntp64" : "rtcp");
      }
      if (event["state"] == "none") {
        // Said at the first frame 8 s after the first, however late either came.
        EXPECT_GE(event["after_s"].get<double>(), 8);
        EXPECT_LT(event["after_s"].get<double>(), 8.5);
      }
    }
  }

  // rtpbin and the receiver share the system clock: capture to arrival is
  // the path's few milliseconds.
  {
    SCOPED_TRACE("rtpbin");
    EXPECT_EQ(statesOf(rtpbinAt), std::vector<std::string>{"first_report"});
    int64_t known = 0;
    for (const auto& [frame, stamp] : stamps[rtpbinAt]) {
      if (stamp.reserved == 0) continue;
      ++known;
      EXPECT_GE(stamp.time - stamp.reserved, -2 * kMs) << frame;
      EXPECT_LE(stamp.time - stamp.reserved, 100 * kMs) << frame;
    }
    EXPECT_GE(known, 100);
  }
  // The extension's times as they stand: 40 ms apart, kExtensionAheadMs
  // ahead of arrival less the path.
  {
    SCOPED_TRACE("rtphdrextntp64");
    EXPECT_EQ(statesOf(extensionAt), std::vector<std::string>{"first_report"});
    const FrameStamp* previous = nullptr;
    int64_t known = 0;
    for (const auto& [frame, stamp] : stamps[extensionAt]) {
      if (stamp.reserved == 0) continue;
      ++known;
      const int64_t ahead = stamp.reserved - stamp.time;
      EXPECT_LE(ahead, (kExtensionAheadMs + 2) * kMs) << frame;
      EXPECT_GE(ahead, (kExtensionAheadMs - 100) * kMs) << frame;
      if (previous != nullptr) {
        EXPECT_NEAR(static_cast<double>(stamp.reserved - previous->reserved),
                    static_cast<double>((frame - previous->frame) * 40 * kMs), 1.0)
            << frame;
      }
      previous = &stamp;
    }
    EXPECT_GE(known, 200);
  }
}

// The median of the Latency file's row medians (ms), of the rows with
// capture times; NaN without any.
double MedianDelayMs(const std::string& text, size_t* rows) {
  std::vector<double> medians;
  const std::vector<std::string> lines = Lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Split(lines[i], ';');
    if (fields.size() != 11 || fields[4] == "0") continue;
    medians.push_back(std::stod(fields[6]));
  }
  *rows = medians.size();
  if (medians.empty()) return NAN;
  std::nth_element(medians.begin(), medians.begin() + medians.size() / 2, medians.end());
  return medians[medians.size() / 2];
}

// rtpbin senders through the tests' relay, one at once and one 40 ms
// later, to tiklo-cli: the Latency files' delays 40 ms apart; beside them
// a sender without reports: no Latency file, and "none" once in the journal.
TEST(CaptureTimesEndToEnd, TheLatencyFileShowsTheAddedDelay) {
  LiveServerEnvironment env;
  const int64_t delaysMs[] = {0, 40};
  const char* names[] = {"Near", "Far"};
  std::vector<uint16_t> ports;
  std::vector<std::unique_ptr<UdpRelay>> relays;
  std::string config;
  for (size_t i = 0; i < 2; ++i) {
    ports.push_back(FreeRtpPort());
    RelayPlan plan;
    plan.delayMs = delaysMs[i];
    relays.push_back(std::make_unique<UdpRelay>(ports[i], plan));
    relays[i]->Start();
    config += "frame \"" + std::string(names[i]) +
              "\" source='udpsrc address=127.0.0.1 port=" + std::to_string(ports[i]) + " caps=\"" +
              kRawRtpCaps + "\"' rtp rate=25\n";
  }
  const uint16_t plainPort = FreeUdpPort();
  config += "frame \"Plain\" source='udpsrc address=127.0.0.1 port=" + std::to_string(plainPort) +
            " caps=\"" + kRawRtpCaps + "\"' rtp rate=25\n";
  env.WriteConfig(config);
  ChildProcess plain(
      {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", kRawCaps, "!", "rtpvrawpay",
       "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(plainPort)},
      env.dir() + "/plain.log");
  std::vector<std::unique_ptr<ChildProcess>> senders;
  for (size_t i = 0; i < 2; ++i) {
    // The reports straight to the server: only the media takes the longer path.
    senders.push_back(std::make_unique<ChildProcess>(
        RtpbinSender(relays[i]->Port(), static_cast<uint16_t>(ports[i] + 1)),
        env.dir() + "/sender" + std::to_string(i) + ".log"));
  }
  CliProcess cli(env.RunDir(), {"--period", "1", "--duration", "12"});
  ASSERT_EQ(cli.Finish(30'000), 0) << cli.Err();
  size_t nearRows = 0;
  size_t farRows = 0;
  const double nearMs = MedianDelayMs(env.RunFile("Latency_Near.csv"), &nearRows);
  const double farMs = MedianDelayMs(env.RunFile("Latency_Far.csv"), &farRows);
  EXPECT_GE(nearRows, 5u) << env.RunFile("Latency_Near.csv");
  EXPECT_GE(farRows, 5u) << env.RunFile("Latency_Far.csv");
  EXPECT_NEAR(farMs - nearMs, 40, 2)
      << env.RunFile("Latency_Near.csv") << env.RunFile("Latency_Far.csv");
  // Sender and receiver share the system clock: the short path's delay is small.
  EXPECT_GE(nearMs, 0);
  EXPECT_LT(nearMs, 20);
  EXPECT_FALSE(std::filesystem::exists(env.RunDir() + "/Latency_Plain.csv"));
  std::vector<std::string> plainStates;
  for (const std::string& line : Lines(env.RunFile("events.jsonl"))) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "sender_clock" && event["device"] == "Plain") {
      plainStates.push_back(event["state"]);
    }
  }
  EXPECT_EQ(plainStates, std::vector<std::string>{"none"});
}

}  // namespace
