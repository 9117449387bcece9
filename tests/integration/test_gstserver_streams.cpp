// The live-media server's network streams, all on loopback: RTP over UDP
// from a sender process that stalls, and RTSP from a server inside the test
// that drops frames. Faults on the wire are in test_gstserver_relay.cpp.
#include <dlfcn.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "tests/support/live_test_support.h"
#include "tests/support/stream_test_support.h"

namespace {

// Fast enough for a few drops in 5 s, slow enough that the 16 stamps a tick
// polls cover 160 ms: a late tick of a loaded machine loses none.
constexpr int kLossyRate = 100;
constexpr double kDropProbability = 0.02;

TEST_F(FrameSourceTest, AStalledSenderShowsAsDrops) {
  constexpr int kRate = 30;
  RtpTap tap(kRate);
  const uint16_t port = FreeUdpPort();
  env.WriteConfig(UdpSourceLine("Feed", port, kRate));
  ChildProcess sender(SenderArgs(kRate, port, tap.Port()), env.dir() + "/sender.log");
  CliProcess cli(env.RunDir(), {"--period", "1", "--duration", "4"});
  // Stalled for 0.5 s once the second row is out.
  ASSERT_TRUE(
      cli.WaitFor([](const std::string& text,
                     const std::string&) { return text.find("Feed\n\n0:") != std::string::npos; },
                  8000));
  sender.Signal(SIGSTOP);
  usleep(500'000);
  sender.Signal(SIGCONT);
  ASSERT_EQ(cli.Finish(15000), 0) << cli.Err();
  sender.End();
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Feed.csv"));
  // Every frame was sent, late ones count as dropped.
  EXPECT_EQ(MissingBetween(tap.Frames(), totals.first, totals.last), 0);
  EXPECT_GE(totals.drops, 5);
  EXPECT_LE(totals.drops, 15);
}

// An RTSP server inside the test process: a live picture, whole frames
// dropped at random before the payloader, the frames sent seen by a probe.
class RtspTestServer {
 public:
  RtspTestServer(int rate, double dropProbability) : sent(rate) {
    gst_init(nullptr, nullptr);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    server = gst_rtsp_server_new();
    g_object_set(server, "address", "127.0.0.1", "service", "0", nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    const std::string launch = "( videotestsrc is-live=true ! " + std::string(kRawCaps) +
                               ",framerate=" + std::to_string(rate) +
                               "/1 ! identity drop-probability=" + std::to_string(dropProbability) +
                               " ! rtpvrawpay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), this);
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    g_object_unref(mounts);
    source = gst_rtsp_server_attach(server, context);
    port = gst_rtsp_server_get_bound_port(server);
    thread = std::thread([this] { g_main_loop_run(loop); });
  }
  ~RtspTestServer() {
    g_main_loop_quit(loop);
    thread.join();
    DestroySource(context, source);
    g_object_unref(server);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  RtspTestServer(const RtspTestServer&) = delete;
  RtspTestServer& operator=(const RtspTestServer&) = delete;

  int Port() const { return port; }
  std::vector<int64_t> SentFrames() { return sent.Frames(); }

 private:
  static void DestroySource(GMainContext* context, guint id) {
    GSource* source = g_main_context_find_source_by_id(context, id);
    if (source != nullptr) g_source_destroy(source);
  }

  static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(element), "pay0");
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        OnPackets, self, nullptr);
    gst_object_unref(pad);
    gst_object_unref(pay);
    gst_object_unref(element);
  }

  static gboolean AddPacket(GstBuffer** buffer, guint, gpointer self) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) {
      static_cast<RtspTestServer*>(self)->sent.Add(gst_rtp_buffer_get_marker(&rtp),
                                                   gst_rtp_buffer_get_timestamp(&rtp));
      gst_rtp_buffer_unmap(&rtp);
    }
    return TRUE;
  }

  static GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer self) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), AddPacket, self);
    } else {
      GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      AddPacket(&buffer, 0, self);
    }
    return GST_PAD_PROBE_OK;
  }

  WholeFrames sent;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  guint source = 0;
  int port = 0;
  std::thread thread;
};

TEST_F(FrameSourceTest, RtspDropsAreTheServersGaps) {
  constexpr int kRate = kLossyRate;
  RtspTestServer rtsp(kRate, kDropProbability);
  env.WriteConfig(
      "frame \"Door\" source=\"rtspsrc location=rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) +
      "/test protocols=tcp latency=50\" rate=" + std::to_string(kRate) + "\n");
  ASSERT_EQ(RunCli(6), 0) << err;
  EXPECT_EQ(ErrWithoutSlowCalls(), "");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Door.csv"));
  const int64_t gaps = MissingBetween(rtsp.SentFrames(), totals.first, totals.last);
  EXPECT_GT(totals.counted, 250);
  EXPECT_GT(gaps, 0);
  EXPECT_EQ(totals.drops, gaps);
  // The RTSP server's sender reports come through rtspsrc's session (the
  // first within 3.75 s): capture times in the server's system clock, the
  // same as Tiklo's, so the delay is the sender's and rtspsrc's 50 ms.
  const std::vector<std::string> latency = Lines(env.RunFile("Latency_Door.csv"));
  int64_t rows = 0;
  for (size_t i = 1; i < latency.size(); ++i) {
    const std::vector<std::string> fields = Split(latency[i], ';');
    ASSERT_EQ(fields.size(), 11u) << latency[i];
    if (fields[4] == "0") continue;
    ++rows;
    EXPECT_GE(std::stod(fields[5]), 0) << latency[i];
    EXPECT_LT(std::stod(fields[8]), 250) << latency[i];
  }
  EXPECT_GE(rows, 1);
}

// Streams numbered by their PTS after a depayloader or a demultiplexer and a
// parser, with B-frames: nothing lost on loopback, so no drop; a
// depayloader whose PTS would follow arrival is refused with what to add.
TEST_F(FrameSourceTest, DepayloadedAndDemultiplexedStreamsAreNumberedByTheirPts) {
  const uint16_t rtpPort = FreeUdpPort();
  const uint16_t tsPort = FreeUdpPort();
  const std::string picture = std::string("videotestsrc is-live=true ! ") + kRawCaps +
                              ",framerate=25/1 ! x264enc speed-preset=ultrafast key-int-max=25";
  const auto sender = [&](const std::string& tail, uint16_t port, const std::string& log) {
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    const std::string text =
        picture + tail + " ! udpsink host=127.0.0.1 port=" + std::to_string(port);
    for (size_t at = 0; at < text.size();) {
      const size_t blank = std::min(text.find(' ', at), text.size());
      if (blank > at) argv.push_back(text.substr(at, blank - at));
      at = blank + 1;
    }
    return std::make_unique<ChildProcess>(argv, env.dir() + "/" + log);
  };
  auto rtp = sender(" bframes=2 b-adapt=false ! rtph264pay config-interval=-1", rtpPort, "rtp.log");
  auto ts = sender(" tune=zerolatency ! mpegtsmux", tsPort, "ts.log");
  const std::string udp = "udpsrc address=127.0.0.1 port=";
  env.WriteConfig(
      "frame \"Depay\" source='" + udp + std::to_string(rtpPort) +
      " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264\""
      " ! rtpjitterbuffer mode=none ! rtph264depay ! h264parse' rate=25\n"
      "frame \"Demux\" source='" +
      udp + std::to_string(tsPort) +
      " caps=\"video/mpegts,systemstream=(boolean)true\" ! tsdemux ! h264parse' rate=25\n"
      "frame \"Slaved\" source='" +
      udp + std::to_string(FreeUdpPort()) +
      " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264\""
      " ! rtpjitterbuffer ! rtph264depay' rate=25\n");
  ASSERT_EQ(RunCli(5), 0) << err;
  EXPECT_EQ(err,
            "gstserver: \"Slaved\": an RTP depayloader needs PTS from RTP time: put "
            "\"rtpjitterbuffer mode=none\" before it (rtspsrc: buffer-mode=none), or end the "
            "source before the depayloader\n");
  for (const char* name : {"Depay", "Demux"}) {
    SCOPED_TRACE(name);
    const StatTotals totals = ChainedStatRows(env.RunFile(std::string("Stat_") + name + ".csv"));
    EXPECT_EQ(totals.drops, 0);
    EXPECT_GT(totals.counted, 60);
  }
}

}  // namespace
