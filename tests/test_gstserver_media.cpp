// The live-media server's frame sources with real GStreamer pipelines, all
// on loopback: a live test source, RTP over UDP from a sender process that
// drops packets or stalls, RTSP from a server inside the test, and sources
// that fail.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/gstserver.h"
#include "platform/clock.h"
#include "platform/com_runtime.h"
#include "platform/file_time.h"
#include "tests/live_test_support.h"
#include "tests/sntp_test_server.h"

namespace {

// Leaves out the frame rate, which each pipeline appends for itself.
constexpr const char* kRawCaps = "video/x-raw,format=I420,width=64,height=48";
// UDP carries no caps, so udpsrc has to be told them. They must describe the same picture as
// kRawCaps: 64 by 48, 4:2:0, 8 bits.
constexpr const char* kRtpCaps =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,"
    "depth=(string)8,width=(string)64,height=(string)48";

// Frame numbers of the marker packets of an RTP stream, counted as the
// server counts them: extended RTP time / (90000 / rate), rounded.
class MarkerFrames {
 public:
  explicit MarkerFrames(int rate) : rate(rate) {}

  // Called for every packet, not just the markers, so that the extended time follows the stream
  // without a break.
  void Add(bool marker, uint32_t rtpTime) {
    std::lock_guard lock(mutex);
    // The signed 32-bit step carries the time across the wrap: from 0xFFFFFFF0 to 0x10 is +32. A
    // packet with an earlier time steps back.
    extended = started ? extended + static_cast<int32_t>(rtpTime - last) : rtpTime;
    started = true;
    last = rtpTime;
    // Integer rounding to the nearest frame. At rate 30 a frame is 3000 ticks: time 6000 gives
    // (360000 + 90000) / 180000, which is 2, and 4499 gives 1 where 4500 gives 2.
    if (marker) frames.push_back((extended * rate * 2 + 90000) / (2 * 90000));
  }
  std::vector<int64_t> Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }

 private:
  const int64_t rate;
  std::mutex mutex;
  bool started = false;
  uint32_t last = 0;
  int64_t extended = 0;
  std::vector<int64_t> frames;
};

// A UDP socket on 127.0.0.1 that reads an RTP stream beside the server.
class RtpTap {
 public:
  explicit RtpTap(int rate) : frames(rate) {
    fd = BindLoopbackUdp(&port);
    thread = std::thread([this] {
      while (!stopping) {
        // Waiting 20 ms at most keeps the destructor's join short when no packets come.
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 20) <= 0) continue;
        // A longer packet is cut by recv, which does no harm: only bytes 1 and 4 to 7 are read.
        uint8_t packet[2048];
        // Passes over receive errors, which give -1, and anything shorter than the fixed RTP
        // header.
        if (recv(fd, packet, sizeof packet, 0) < 12) continue;
        const uint32_t rtpTime = (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) |
                                 (uint32_t{packet[6]} << 8) | packet[7];
        frames.Add((packet[1] & 0x80) != 0, rtpTime);
      }
    });
  }
  ~RtpTap() {
    // The thread must have ended before the descriptor is closed, as it polls and reads it until
    // then.
    stopping = true;
    thread.join();
    close(fd);
  }
  RtpTap(const RtpTap&) = delete;
  RtpTap& operator=(const RtpTap&) = delete;

  uint16_t Port() const { return port; }
  std::vector<int64_t> Frames() { return frames.Frames(); }

 private:
  MarkerFrames frames;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// gst-launch-1.0 sending a live test picture as raw-video RTP to two UDP
// ports on 127.0.0.1, dropping packets with the given probability.
std::vector<std::string> SenderArgs(int rate, double dropProbability, uint16_t port,
                                    uint16_t tapPort) {
  // identity stands behind the payloader, so it drops single RTP packets instead of whole
  // pictures. multiudpsink then sends what is left to both ports, which gives the tap the same
  // gaps as the server.
  return {"gst-launch-1.0",
          "-q",
          "videotestsrc",
          "is-live=true",
          "!",
          std::string(kRawCaps) + ",framerate=" + std::to_string(rate) + "/1",
          "!",
          "rtpvrawpay",
          "!",
          "identity",
          "drop-probability=" + std::to_string(dropProbability),
          "!",
          "multiudpsink",
          "clients=127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tapPort)};
}

// The source stands in single quotes because the caps inside it need double ones. The rate is
// given on the line since kRtpCaps holds none.
std::string UdpSourceLine(const std::string& name, uint16_t port, int rate) {
  return "frame \"" + name + "\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " caps=\"" + kRtpCaps + "\"' rtp rate=" + std::to_string(rate) + "\n";
}

struct StatTotals {
  int64_t first = 0;  // frame0 of the first row
  int64_t last = 0;   // the last frame the last row accounts for
  int64_t counted = 0;
  int64_t drops = 0;
};

// The rows of a Stat file, checked to chain: each row begins at the last
// frame the one before accounted.
StatTotals ChainedStatRows(const std::string& text) {
  const std::vector<StatRow> rows = StatRows(text);
  StatTotals totals;
  EXPECT_GE(rows.size(), 2u) << text;
  // The check above does not end the function, and front() on an empty vector is undefined.
  if (rows.empty()) return totals;
  for (size_t i = 1; i < rows.size(); ++i) {
    // A row with frame0 100, 29 counted and 1 dropped must be followed by one with frame0 130.
    EXPECT_EQ(rows[i].frame0, rows[i - 1].frame0 + rows[i - 1].cnt + rows[i - 1].drops);
  }
  for (const StatRow& row : rows) {
    totals.counted += row.cnt;
    totals.drops += row.drops;
  }
  // When the rows chain, last - first equals counted + drops. That makes this range the one in
  // which the sender's missing frames have to be counted for a comparison with drops.
  totals.first = rows.front().frame0;
  totals.last = rows.back().frame0 + rows.back().cnt + rows.back().drops;
  return totals;
}

class FrameSourceTest : public testing::Test {
 protected:
  // tiklo-cli for `seconds` with a 1 s period; its exit code.
  int RunCli(int seconds) {
    CliProcess cli(env.RunDir(), {"--period", "1", "--duration", std::to_string(seconds)});
    // The limit is in milliseconds and leaves 15 s beyond the run for starting and ending: a run
    // of 3 s may take 18 s.
    const int code = cli.Finish((seconds + 15) * 1000);
    out = cli.Out();
    err = cli.Err();
    return code;
  }

  LiveServerEnvironment env;
  std::string out;
  std::string err;
};

TEST_F(FrameSourceTest, ALiveTestSourceIsNumberedFromItsBufferOffsetAtTheRateOfItsCaps) {
  env.WriteConfig("frame \"Test\" source=\"videotestsrc is-live=true ! " + std::string(kRawCaps) +
                  ",framerate=30000/1001\"\n");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* made = nullptr;
  CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &made);
  auto* server = static_cast<IDeviceServer*>(made);
  ASSERT_NE(server, nullptr);
  IUnknown* device = nullptr;
  ASSERT_EQ(server->GetDevice(0, kFrameSourceClass, &device), S_OK);
  void* source = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_IFrameSource, &source), S_OK);
  double rate = 0;
  static_cast<IFrameSource*>(source)->GetFrameRate(&rate);
  // Compared exactly, so a rate rounded to 29.97 would fail.
  EXPECT_EQ(rate, 30000.0 / 1001.0);
  static_cast<IFrameSource*>(source)->Release();
  device->Release();

  void* history = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IFrameHistory, &history), S_OK);
  // The history interface holds a reference of its own, so the server lives on until frames is
  // released below.
  server->Release();
  auto* frames = static_cast<IFrameHistory*>(history);
  FrameStamp stamps[16];
  int32_t count = 0;
  const int64_t deadline = MonotonicMs() + 5000;
  // Ten frames take about a third of a second at this rate; the deadline only ends the loop when
  // the source delivers nothing.
  while (count < 10 && MonotonicMs() < deadline) {
    frames->GetFrameStamps(0, stamps, 16, &count, nullptr, nullptr);
    if (count < 10) usleep(20'000);
  }
  // Read after the stamps, so no stamp may lie later than this. perf counts units of 100 ns, hence
  // the division.
  const int64_t nowPerf = SystemClock().MonotonicNs() / 100;
  // The epoch constant moves Unix time to the base of a FILETIME, in which the stamps' time is
  // given.
  const int64_t nowTime = SystemClock().SystemTime100ns() + kFileTimeUnixEpoch;
  ASSERT_GE(count, 10);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // The frame is the buffer offset: from 0, one by one.
    EXPECT_EQ(stamps[i].frame, stamps[0].frame + i);
    EXPECT_LE(stamps[i].perf, nowPerf);
    // No older than 1 s, in units of 100 ns.
    EXPECT_GT(stamps[i].perf, nowPerf - 10'000'000);
    // Both clocks must give the stamp the same age to within 2 ms, which shows that perf and time
    // mark the same moment.
    EXPECT_NEAR(stamps[i].time - nowTime, stamps[i].perf - nowPerf, 20'000);
  }
  EXPECT_LE(stamps[0].frame, 1);
  frames->Release();
  CoUninitialize();
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the count comes
  // from the copy the server ran in. It is read after the last release, when no object may be
  // left. The handle is a reference too, and dlclose gives it back.
  void* library = dlopen(GSTSERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto liveObjects =
      reinterpret_cast<GstServerLiveObjectsFn>(dlsym(library, "GstServerLiveObjects"));
  EXPECT_EQ(liveObjects(), 0);
  dlclose(library);
}

TEST_F(FrameSourceTest, TikloCliLogsALiveSourceWithoutDropsAndTheNtpOffset) {
  // The offset is in nanoseconds.
  SntpTestServer ntp(1'500'000'000);
  env.WriteConfig("time \"QVNTP\" server=127.0.0.1:" + std::to_string(ntp.Port()) + "\n" +
                  "frame \"Test\" source=\"videotestsrc is-live=true ! " + kRawCaps +
                  ",framerate=30000/1001\"\n");
  ASSERT_EQ(RunCli(3), 0) << err;
  EXPECT_EQ(err, "");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Test.csv"));
  EXPECT_EQ(totals.drops, 0);
  // Three seconds give about 90 frames; the margin of 30 allows for the start of the pipeline.
  EXPECT_GE(totals.counted, 60);
  EXPECT_LE(totals.first, 2);
  // The NTP column runs 1.5 s ahead of the system time in every row.
  const std::vector<std::string> times = Lines(env.RunFile("times.csv"));
  // The heading and at least three rows.
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time;  NTP; Test;#;");
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    const std::vector<std::string> f = Split(times[i], ';');
    // As many as in the heading, whose closing semicolon adds no field.
    ASSERT_EQ(f.size(), 6u);
    // Adding a day before the remainder handles midnight: 00:00:00.500 against 23:59:59.000 gives
    // 1500 and not a large negative number.
    const int64_t aheadMs =
        (TimeTextMs(f[3].substr(1)) - TimeTextMs(f[2]) + 86'400'000) % 86'400'000;
    EXPECT_NEAR(aheadMs, 1500, 1);
  }
}

// Fast enough for a few drops in 5 s, slow enough that the 16 stamps a tick
// polls cover 160 ms: a late tick of a loaded machine loses none.
constexpr int kLossyRate = 100;
// About 10 losses in the 500 frames of a 5 s run, so a run without one is very unlikely.
constexpr double kDropProbability = 0.02;

TEST_F(FrameSourceTest, RtpOverUdpDropsAreTheSendersGaps) {
  constexpr int kRate = kLossyRate;
  // Made before the sender, which needs its port, so that the tap listens from the first packet.
  RtpTap tap(kRate);
  const uint16_t port = FreeUdpPort();
  env.WriteConfig(UdpSourceLine("Studio feed", port, kRate));
  ChildProcess sender(SenderArgs(kRate, kDropProbability, port, tap.Port()),
                      env.dir() + "/sender.log");
  ASSERT_EQ(RunCli(5), 0) << err;
  // Ended only after the run, so that the stream covers the whole range of the rows.
  sender.End();
  EXPECT_EQ(err, "");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Studio_feed.csv"));
  const int64_t gaps = MissingBetween(tap.Frames(), totals.first, totals.last);
  EXPECT_GT(totals.counted, 300);
  // Without a single gap the comparison below would prove nothing.
  EXPECT_GT(gaps, 0);
  EXPECT_EQ(totals.drops, gaps);
}

TEST_F(FrameSourceTest, AStalledSenderShowsAsDrops) {
  constexpr int kRate = 30;
  RtpTap tap(kRate);
  const uint16_t port = FreeUdpPort();
  env.WriteConfig(UdpSourceLine("Feed", port, kRate));
  ChildProcess sender(SenderArgs(kRate, 0, port, tap.Port()), env.dir() + "/sender.log");
  // Started directly instead of through RunCli, because the test has to act while the program
  // runs.
  CliProcess cli(env.RunDir(), {"--period", "1", "--duration", "4"});
  // Stalled for 0.5 s once the second row is out.
  ASSERT_TRUE(
      cli.WaitFor([](const std::string& text,
                     const std::string&) { return text.find("Feed\n\n0:") != std::string::npos; },
                  8000));
  // SIGSTOP cannot be caught or ignored, so the sender freezes as a whole and goes on from the
  // same point after SIGCONT.
  sender.Signal(SIGSTOP);
  usleep(500'000);
  sender.Signal(SIGCONT);
  ASSERT_EQ(cli.Finish(15000), 0) << cli.Err();
  sender.End();
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Feed.csv"));
  // Every frame was sent, late ones count as dropped.
  EXPECT_EQ(MissingBetween(tap.Frames(), totals.first, totals.last), 0);
  // Half a second at 30 frames per second is 15 frames. Fewer may count as dropped, since some of
  // the late ones can still be accepted.
  EXPECT_GE(totals.drops, 5);
  EXPECT_LE(totals.drops, 15);
}

// An RTSP server inside the test process: a live picture, whole frames
// dropped at random before the payloader, the frames sent seen by a probe.
class RtspTestServer {
 public:
  RtspTestServer(int rate, double dropProbability) : sent(rate) {
    gst_init(nullptr, nullptr);
    // A context of its own keeps the server's events on this object's thread, apart from the
    // default context.
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    server = gst_rtsp_server_new();
    // Service "0" lets the system choose the port, which is known only after the attach below.
    g_object_set(server, "address", "127.0.0.1", "service", "0", nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    // The payloader must be called pay0: the media factory finds its streams by that name, and
    // OnMediaConfigure looks it up too.
    const std::string launch = "( videotestsrc is-live=true ! " + std::string(kRawCaps) +
                               ",framerate=" + std::to_string(rate) +
                               "/1 ! identity drop-probability=" + std::to_string(dropProbability) +
                               " ! rtpvrawpay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    // Runs when a client's request has the media built, before it streams, so the probe sees the
    // stream from its first packet.
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), this);
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    // Only the mount points are released here: adding the factory handed over its reference.
    g_object_unref(mounts);
    source = gst_rtsp_server_attach(server, context);
    port = gst_rtsp_server_get_bound_port(server);
    thread = std::thread([this] { g_main_loop_run(loop); });
  }
  ~RtspTestServer() {
    g_main_loop_quit(loop);
    thread.join();
    // With the loop's thread joined, nothing runs the context any more, so its source and then the
    // objects can be taken down.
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
    // g_source_remove looks only in the default context, so a source of this one has to be found
    // by its id first.
    GSource* source = g_main_context_find_source_by_id(context, id);
    if (source != nullptr) g_source_destroy(source);
  }

  static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(element), "pay0");
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    // A payloader may push single buffers or lists of them; a probe for just one kind could miss
    // packets.
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        OnPackets, self, nullptr);
    // All three getters returned references. The probe stays on the pad after they are released.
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
    // FALSE would end the walk through a buffer list at this packet.
    return TRUE;
  }

  static GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer self) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), AddPacket, self);
    } else {
      GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      AddPacket(&buffer, 0, self);
    }
    // Lets the data pass on unchanged; the probe only watches.
    return GST_PAD_PROBE_OK;
  }

  // Filled from the streaming thread while the test may read it, which the lock inside
  // MarkerFrames allows.
  MarkerFrames sent;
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
  // Over TCP the RTP packets travel in the RTSP connection and none is lost on the way, so each
  // gap is one the server made.
  env.WriteConfig(
      "frame \"Door\" source=\"rtspsrc location=rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) +
      "/test protocols=tcp latency=50\" rate=" + std::to_string(kRate) + "\n");
  ASSERT_EQ(RunCli(5), 0) << err;
  EXPECT_EQ(err, "");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Door.csv"));
  const int64_t gaps = MissingBetween(rtsp.SentFrames(), totals.first, totals.last);
  // Half of the 500 frames that 5 s hold at most, which leaves time for the RTSP connection to be
  // set up.
  EXPECT_GT(totals.counted, 250);
  EXPECT_GT(gaps, 0);
  EXPECT_EQ(totals.drops, gaps);
}

TEST_F(FrameSourceTest, FailingSourcesAreReportedAndTheOthersLogOn) {
  // Nobody listens on this port, so the NTP query is refused.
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
  // The run itself takes 2 s; failing sources may not hold up its start or its end by much.
  EXPECT_LT(MonotonicMs() - startMs, 4500);
  std::vector<std::string> messages = Lines(err);
  // The sources fail independently, so their messages come in no fixed order. The expected list
  // must be kept in sorted order, capitals before small letters.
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
  // Sources that failed keep their columns, in the order of the configuration.
  EXPECT_EQ(times[0], "GetTickCount;steady;sys_time;  NTP; Cam;#; Bad;#; Good;#; Rateless;#;");
  const StatTotals good = ChainedStatRows(env.RunFile("Stat_Good.csv"));
  EXPECT_EQ(good.drops, 0);
  // Half of the 50 frames that 2 s give at this rate.
  EXPECT_GE(good.counted, 25);
}

TEST_F(FrameSourceTest, ASourceThatFailsStartsAgainWhenItComesBack) {
  constexpr int kRate = 30;
  RtpTap tap(kRate);
  // The port is held, so the source cannot bind it until the test lets go.
  uint16_t port = 0;
  const int holder = BindLoopbackUdp(&port);
  env.WriteConfig(UdpSourceLine("Feed", port, kRate));
  ChildProcess sender(SenderArgs(kRate, 0, port, tap.Port()), env.dir() + "/sender.log");
  CliProcess cli(env.RunDir(), {"--period", "1", "--duration", "5"});
  // The result is kept and asserted only after the port is let go, so a failure here does not
  // leave the descriptor open.
  const bool failed = cli.WaitFor(
      [](const std::string&, const std::string& text) {
        return text.find("gstserver: \"Feed\": ") != std::string::npos;
      },
      5000);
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
  // The failure and the recovery, and nothing else.
  ASSERT_EQ(messages.size(), 2u) << cli.Err();
  EXPECT_EQ(messages[1], "gstserver: \"Feed\": delivering again");
  const StatTotals totals = ChainedStatRows(env.RunFile("Stat_Feed.csv"));
  // Frames sent while the source was down are not charged as drops: counting begins with the first
  // one delivered.
  EXPECT_EQ(totals.drops, 0);
}

}  // namespace
