// The live-media server's two calls that the logger makes on every tick and
// every row, through the COM runtime as the logger makes them: the newest
// 16 stamps of a live test source (goal: under 1 µs) and the NTP time
// (goal: under 200 ns); the numbering of RTP packets as its sink feeds
// them (goal: under 200 ns a packet); and the sender's clock, per packet
// (goal: under 50 ns) and per frame.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_server.h"
#include "gstserver/frame_numbering.h"
#include "gstserver/ntp_stamp.h"
#include "gstserver/sender_clock.h"
#include "platform/com_runtime.h"
#include "tests/support/sntp_test_server.h"
#include "tests/support/test_support.h"

namespace {

// The server registered in a temporary XDG_CONFIG_HOME with `config` as its
// configuration; null when it cannot be made.
IDeviceServer* MakeServer(const ScopedTempDir& dir, const std::string& config) {
  const std::string home = dir.path() + "/config";
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir.path() + "/none").c_str(), 1);
  std::filesystem::create_directories(home + "/tiklo/classes");
  std::ofstream(home + "/tiklo/classes/" + GuidToString(CLSID_DeviceServer))
      << GSTSERVER_PATH << "\n";
  std::ofstream(home + "/tiklo/gstserver.conf") << config;
  void* out = nullptr;
  CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IDeviceServer, &out);
  return static_cast<IDeviceServer*>(out);
}

void BM_GetFrameStamps16(benchmark::State& state) {
  ScopedTempDir dir;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IDeviceServer* server = MakeServer(dir,
                                     "frame \"Test\" source=\"videotestsrc is-live=true ! "
                                     "video/x-raw,width=64,height=48,framerate=30/1\"\n");
  if (server == nullptr) {
    state.SkipWithError("no server");
    CoUninitialize();
    return;
  }
  void* out = nullptr;
  server->QueryInterface(IID_IFrameHistory, &out);
  auto* history = static_cast<IFrameHistory*>(out);
  FrameStamp stamps[16];
  int32_t count = 0;
  int64_t spare1 = 0;
  int64_t spare2 = 0;
  // The source delivers during the whole run; 16 stamps are there after 0.55 s.
  for (int i = 0; i < 200 && count < 16; ++i) {
    history->GetFrameStamps(0, stamps, 16, &count, &spare1, &spare2);
    if (count < 16) usleep(10000);
  }
  if (count < 16) state.SkipWithError("the source delivers no stamps");
  for (auto _ : state) {
    history->GetFrameStamps(0, stamps, 16, &count, &spare1, &spare2);
    benchmark::DoNotOptimize(stamps);
  }
  history->Release();
  server->Release();
  CoUninitialize();
}
BENCHMARK(BM_GetFrameStamps16);

void BM_GetNtpTime(benchmark::State& state) {
  ScopedTempDir dir;
  SntpTestServer ntp(0);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IDeviceServer* server =
      MakeServer(dir, "time \"QVNTP\" server=127.0.0.1:" + std::to_string(ntp.Port()) + "\n");
  IUnknown* device = nullptr;
  if (server == nullptr || server->GetDevice(0, kTimeSourceClass, &device) != S_OK) {
    state.SkipWithError("no time source");
    if (server != nullptr) server->Release();
    CoUninitialize();
    return;
  }
  void* out = nullptr;
  device->QueryInterface(IID_INtpTime, &out);
  device->Release();
  auto* time = static_cast<INtpTime*>(out);
  int64_t now = 0;
  int64_t spare1 = 0;
  int64_t spare2 = 0;
  if (time->GetNtpTime(&now, &spare1, &spare2) != S_OK) state.SkipWithError("no NTP answer");
  for (auto _ : state) {
    time->GetNtpTime(&now, &spare1, &spare2);
    benchmark::DoNotOptimize(now);
  }
  time->Release();
  server->Release();
  CoUninitialize();
}
BENCHMARK(BM_GetNtpTime);

// 10 s of a 25 fps RTP stream in decode order, `packets` a frame: a packet
// in 500 lost and one in 300 a place late; with B-frames, decoded
// I P B B (RTP time in presentation order).
std::vector<BufferFacts> Wire(int packets, bool bFrames) {
  std::vector<BufferFacts> wire;
  uint16_t sequence = 0;
  for (int k = 0; k < 250; ++k) {
    int f = k;
    if (bFrames && k > 0) {
      const int group = (k - 1) / 3;
      const int place = (k - 1) % 3;
      f = 3 * group + (place == 0 ? 3 : place);
    }
    for (int p = 0; p < packets; ++p) {
      BufferFacts facts;
      facts.arrivalNs = int64_t{k} * 40'000'000 + p * 100'000;
      facts.rtp = true;
      facts.marker = p == packets - 1;
      facts.rtpTime = static_cast<uint32_t>(f * 3600);
      facts.sequence = sequence++;
      facts.ssrc = 7;
      facts.startsFrame = p == 0;
      if (facts.sequence % 500 == 250) continue;
      wire.push_back(facts);
      if (facts.sequence % 300 == 150 && wire.size() >= 2)
        std::swap(wire.back(), wire[wire.size() - 2]);
    }
  }
  return wire;
}

void BM_NumberPackets(benchmark::State& state) {
  const std::vector<BufferFacts> wire = Wire(static_cast<int>(state.range(0)), state.range(1) != 0);
  FrameNumbering numbering;
  numbering.BeginSession({25, 1});
  NumberingOutput out;
  out.frames.reserve(64);
  size_t i = 0;
  int64_t lap = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    // The stream goes on lap after lap: 10 s, 250 frames further each time.
    BufferFacts facts = wire[i];
    facts.arrivalNs += lap * 10'000'000'000;
    facts.rtpTime += static_cast<uint32_t>(lap * 250 * 3600);
    facts.sequence = static_cast<uint16_t>(facts.sequence + lap * 250 * state.range(0));
    numbering.Feed(facts, &out);
    frames += static_cast<int64_t>(out.frames.size());
    out.Clear();
    if (++i == wire.size()) {
      i = 0;
      ++lap;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames"] = static_cast<double>(frames);
}
// Packets a frame: raw 64x48 (4), raw 320x240 (84); with and without B-frames.
BENCHMARK(BM_NumberPackets)->Args({4, 0})->Args({84, 0})->Args({4, 1});

// What the sender's clock costs a packet of a 25 fps stream of 4 packets a
// frame: its SSRC looked at, and a sender report every 5 s (range 0 = 0)
// or the ntp-64 extension on each frame's first packet (1); the notes'
// vector has room, as the source's keeps it.
void BM_SenderClockPacket(benchmark::State& state) {
  const bool ntp64 = state.range(0) != 0;
  SenderClock clock;
  std::vector<SenderClockNote> notes;
  notes.reserve(16);
  int64_t packet = 0;
  constexpr int64_t kStartNs = 1'798'000'000'000'000'000;
  for (auto _ : state) {
    const int64_t frame = packet / 4;
    const int64_t atNs = frame * 40'000'000;
    const auto rtpTime = static_cast<uint32_t>(frame * 3600);
    clock.Packet(7, &notes);
    if (ntp64 ? packet % 4 == 0 : packet % 500 == 0) {
      clock.Report(7, UnixNsToNtpStamp(kStartNs + atNs), rtpTime, atNs,
                   ntp64 ? ReportVia::kNtp64 : ReportVia::kRtcp, &notes);
    }
    notes.clear();
    ++packet;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderClockPacket)->Arg(0)->Arg(1);

// A frame's capture time from the line fitted over 16 reports.
void BM_SenderClockFrame(benchmark::State& state) {
  SenderClock clock;
  std::vector<SenderClockNote> notes;
  notes.reserve(16);
  constexpr int64_t kStartNs = 1'798'000'000'000'000'000;
  clock.Packet(7, &notes);
  for (int64_t r = 0; r < SenderClock::kWindow; ++r) {
    const int64_t atNs = r * 5'000'000'000;
    clock.Report(7, UnixNsToNtpStamp(kStartNs + atNs + atNs / 2000),
                 static_cast<uint32_t>(r * 450000), atNs, ReportVia::kRtcp, &notes);
  }
  int64_t frame = (SenderClock::kWindow - 1) * 125;
  int64_t sum = 0;
  for (auto _ : state) {
    sum += clock.Capture100ns(static_cast<uint32_t>(frame * 3600), frame * 40'000'000, &notes);
    // Within the last report interval, frame after frame.
    if (++frame == SenderClock::kWindow * 125) frame = (SenderClock::kWindow - 1) * 125;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderClockFrame);

}  // namespace
