// The live-media server in a process of its own, read as the logger reads
// it, so that a test can stop that process as a whole (SIGSTOP). Every
// 20 ms it takes the newest stamps of frame source 0 and the server's
// events. Standard output: "ready" once the server is made, "seen N" each
// time N (a multiple of 25) frames were seen, each event line as it is
// taken, and at the end "frames FIRST LAST MISSING LONGEST" (the numbers
// absent between the first and the last frame seen; the longest step
// between the arrivals of two frames, ms), then "done" once the server is
// released.
//
//   gstserver_host SECONDS
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <vector>

#include "devices/device_server.h"
#include "platform/com.h"

namespace {

constexpr int32_t kStamps = 4095;
constexpr int64_t kTickNs = 20'000'000;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int64_t endNs = NowNs() + std::atoll(argv[1]) * 1'000'000'000;
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 1;
  void* out = nullptr;
  if (CoCreateInstance(CLSID_DeviceServer, nullptr, CLSCTX_ALL, IID_IFrameHistory, &out) != S_OK) {
    return 1;
  }
  auto* history = static_cast<IFrameHistory*>(out);
  if (history->QueryInterface(IID_IServerEvents, &out) != S_OK) return 1;
  auto* events = static_cast<IServerEvents*>(out);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<FrameStamp> stamps(kStamps);
  std::vector<char> lines(65536);
  std::map<int64_t, int64_t> seen;  // frame: its arrival, 100 ns
  for (int64_t tickNs = NowNs(); tickNs < endNs; tickNs += kTickNs) {
    const timespec at{static_cast<time_t>(tickNs / 1'000'000'000), tickNs % 1'000'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    int32_t count = 0;
    if (history->GetFrameStamps(0, stamps.data(), kStamps, &count, nullptr, nullptr) == S_OK) {
      const size_t before = seen.size();
      for (int32_t i = 0; i < count; ++i) seen.emplace(stamps[i].frame, stamps[i].perf);
      if (seen.size() / 25 > before / 25) std::printf("seen %zu\n", seen.size() / 25 * 25);
    }
    HRESULT more = S_OK;
    while (more == S_OK) {
      int32_t length = 0;
      more = events->TakeEvents(lines.data(), static_cast<int32_t>(lines.size()), &length);
      std::fwrite(lines.data(), 1, static_cast<size_t>(length), stdout);
    }
    std::fflush(stdout);
    // A stop of the process: the ticks it missed are not made up.
    tickNs = std::max(tickNs, NowNs() - kTickNs);
  }
  int64_t first = 0;
  int64_t last = 0;
  int64_t missing = 0;
  int64_t longest100ns = 0;
  if (!seen.empty()) {
    first = seen.begin()->first;
    last = seen.rbegin()->first;
    missing = last - first + 1 - static_cast<int64_t>(seen.size());
    for (auto it = seen.begin(); std::next(it) != seen.end(); ++it) {
      longest100ns = std::max(longest100ns, std::next(it)->second - it->second);
    }
  }
  std::printf("frames %lld %lld %lld %lld\n", static_cast<long long>(first),
              static_cast<long long>(last), static_cast<long long>(missing),
              static_cast<long long>(longest100ns / 10'000));
  std::fflush(stdout);
  events->Release();
  history->Release();
  CoUninitialize();
  std::printf("done\n");
  return 0;
}
