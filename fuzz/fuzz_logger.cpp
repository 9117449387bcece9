// The logger against a hostile device server: the input scripts what the
// server answers (devices and their enumeration, names, types, rates, frame
// numbers, times, counts and results of every stamp call, the time source's
// time) while the logger is set up, ticks on a fake clock, re-armed and
// re-timed between ticks, and stopped, in a fresh folder each run. Besides
// the sanitizers' faults, it fails when a reference the server handed out
// is kept after the logger ends, or a file breaks its format (CheckFiles).
// fuzz/logger_seeds.py writes the seeds in the order this reads its input:
// change both together.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analysis/latency_stats.h"
#include "fuzz/fuzz_check.h"
#include "logger/logger_state.h"
#include "logger/settings_tables.h"
#include "platform/com_runtime.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace {

// 2024-03-05 14:02:01.000 UTC on the system clock.
constexpr int64_t kSystemBase = 17096473210000000;
constexpr int kMaxFrameSources = kMaxDevices + 4;
constexpr int kMaxTicks = 64;
constexpr int kMaxStamps = 300;

class QuietWindow final : public LoggerWindow {
 public:
  void StartTimer(uint32_t, uint32_t) override {}
  void StopTimer(uint32_t) override {}
  void SetStatusText(const std::string& text) override { lastText = text; }
  std::string lastText;
};

// Mostly ASCII; a byte from 0xF0 up takes a whole UTF-16 unit from the
// input (surrogate halves included). Up to 130 units: the server's field
// holds 128, terminated only when shorter.
std::u16string Name(FuzzedDataProvider& in) {
  std::u16string name(in.ConsumeIntegralInRange<size_t>(0, 130), u'\0');
  for (char16_t& unit : name) {
    const uint8_t byte = in.ConsumeIntegral<uint8_t>();
    unit = byte >= 0xF0 ? in.ConsumeIntegral<char16_t>() : static_cast<char16_t>(byte);
  }
  return name;
}

std::u16string TypeName(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return u"Camera";
    case 1:
      return u"QVNTP";
    case 2:
      return u"QVNETKEY";
    default:
      return Name(in);
  }
}

double Rate(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
    case 2:
      return in.ConsumeFloatingPoint<double>();
    case 3:
      return in.ConsumeFloatingPointInRange<double>(0, 2000);
    case 4:
      return 240;
    case 5:
      return 29.97;
    default:
      return 25;
  }
}

HRESULT Result(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return S_FALSE;
    case 1:
      return E_FAIL;
    case 2:
      return in.ConsumeIntegral<int32_t>();
    default:
      return S_OK;
  }
}

// Where a frame source's script goes on from: frame numbers and times run
// on from one answer to the next unless the input moves them.
struct Course {
  uint64_t frame = 1;
  uint64_t time = 133541209210000000;  // kSystemBase as FILETIME
};

// A new answer for the device's stamp calls: up to kMaxStamps stamps, frame
// numbers stepping by 1 or by what the input says (backwards, repeated,
// jumping anywhere), times by a period or anything, single stamps replaced
// by any values; then what the server holds, the count it reports and the
// call's result. Arithmetic wraps, as a server's own would.
void Script(FuzzedDataProvider& in, FakeDevice& device, Course& course) {
  const int count = in.ConsumeIntegralInRange(0, kMaxStamps);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const uint64_t frameStep = (mode & 3) == 0 ? in.ConsumeIntegralInRange<int64_t>(-3, 5) : 1;
  if (mode & 4) course.frame = in.ConsumeIntegral<uint64_t>();
  if (mode & 8) course.time = in.ConsumeIntegral<uint64_t>();
  const uint64_t timeStep = (mode & 16) ? in.ConsumeIntegral<uint64_t>()
                                        : in.ConsumeIntegralInRange<uint64_t>(0, 10'000'000);
  device.stamps.clear();
  for (int k = 0; k < count; ++k) {
    const auto time = static_cast<int64_t>(course.time);
    // A capture time some way before the arrival (or garbage of a server
    // that does not say it gives them), from what the stamp already holds.
    const auto capture = static_cast<int64_t>(course.time - course.frame % 97 * 10'000);
    device.stamps.push_back(
        FrameStamp{static_cast<int64_t>(course.frame), time, time / 10, capture});
    course.frame += frameStep;
    course.time += timeStep;
  }
  if ((mode & 32) && count > 0) {
    FrameStamp& odd = device.stamps[in.ConsumeIntegralInRange(0, count - 1)];
    odd.frame = in.ConsumeIntegral<int64_t>();
    odd.time = in.ConsumeIntegral<int64_t>();
    odd.reserved = odd.frame ^ odd.time;
  }
  device.holds = in.ConsumeIntegralInRange(0, kMaxStamps);
  device.overrideCount = (mode & 64) != 0;
  if (device.overrideCount) device.countOverride = in.ConsumeIntegral<int32_t>();
  device.stampsResult = (mode & 128) ? Result(in) : S_OK;
}

// What the logger's files promise: whole CR LF lines; Stat rows that read
// back, with their figures in order; "times.csv" rows with the header's
// fields, whatever the devices are named.
void CheckFiles(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string text = ReadFile(entry.path().string());
    FUZZ_CHECK(text.empty() || text.ends_with("\r\n"));
    const std::vector<std::string> lines = Lines(text);
    for (const std::string& line : lines) FUZZ_CHECK(line.find('\r') == std::string::npos);
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Stat_")) {
      for (const std::string& line : lines) {
        if (IsStatHeader(line)) continue;
        StepRow row;
        FUZZ_CHECK(ParseStatRow(line, &row));
        FUZZ_CHECK(row.cnt > 10 && row.drops >= 0 && row.disp >= 0);
        FUZZ_CHECK(row.minStep <= row.min10q && row.min10q <= row.max10q &&
                   row.max10q <= row.maxStep);
      }
    } else if (name.starts_with("Latency_")) {
      for (const std::string& line : lines) {
        if (IsLatencyHeader(line)) continue;
        LatencyRow row;
        FUZZ_CHECK(ParseLatencyRow(line, &row));
        FUZZ_CHECK(row.rowNumber > 0 && row.captured >= 0);
        FUZZ_CHECK(row.minDelay <= row.medianDelay && row.medianDelay <= row.p90Delay &&
                   row.p90Delay <= row.maxDelay);
      }
    } else if (name == "times.csv" && !lines.empty()) {
      const auto fields = std::count(lines[0].begin(), lines[0].end(), ';');
      for (const std::string& line : lines) {
        FUZZ_CHECK(std::count(line.begin(), line.end(), ';') == fields);
      }
    }
  }
}

void Run(FuzzedDataProvider& in) {
  const ScopedTempDir folder;
  FakeServer server;

  const int timeSources = in.ConsumeIntegralInRange(0, 2);
  for (int k = 0; k < timeSources; ++k) {
    FakeDevice& device = server.AddTimeSource(Name(in), TypeName(in));
    device.getDeviceFails = in.ConsumeBool();
    device.noInterface = in.ConsumeBool();
  }
  std::vector<FakeDevice*> frameSources;
  const int frameCount = in.ConsumeIntegralInRange(0, kMaxFrameSources);
  for (int k = 0; k < frameCount; ++k) {
    FakeDevice& device = server.AddFrameSource(Name(in), Rate(in), TypeName(in));
    const uint8_t faults = in.ConsumeIntegral<uint8_t>();
    device.getDeviceFails = (faults & 7) == 1;
    device.noInterface = (faults & 7) == 2;
    // Capture times: the server answers for them when a source has bit 3
    // or 4 set, and says a source carries them when its bit 3 is.
    device.hasCaptureTimes = (faults & 8) ? S_OK : S_FALSE;
    if (faults & 24) server.captureTimes = true;
    frameSources.push_back(&device);
  }
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      server.enumFault = FakeServer::EnumFault::kStuck;
      break;
    case 1:
      server.enumFault = FakeServer::EnumFault::kEndless;
      break;
    case 2:
      server.enumFault = FakeServer::EnumFault::kIndexTo;
      server.enumFaultIndex = in.ConsumeIntegral<int32_t>();
      break;
    default:
      break;
  }
  server.refuseFrameHistory = in.ConsumeIntegralInRange(0, 15) == 0;
  server.ntpTime = in.ConsumeIntegral<int64_t>();
  std::vector<Course> courses(frameSources.size());
  for (size_t k = 0; k < frameSources.size(); ++k) {
    if (in.ConsumeBool()) Script(in, *frameSources[k], courses[k]);
  }

  FakeClock clock;
  clock.tickMs = in.ConsumeIntegral<uint32_t>();
  clock.monotonicNs = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 50);
  clock.system100ns =
      kSystemBase + in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40);
  QuietWindow window;
  {
    LoggerState logger(window, clock);
    logger.SetPeriodMs(kPeriodSeconds[in.ConsumeIntegralInRange(0, kPeriodCount - 1)] * 1000);
    // A fresh folder: "times.csv" always opens.
    FUZZ_CHECK(logger.StartLogging().empty());
    FUZZ_CHECK(logger.Devices().size() <= static_cast<size_t>(kMaxDevices));

    const int ticks = in.ConsumeIntegralInRange(0, kMaxTicks);
    for (int tick = 0; tick < ticks && in.remaining_bytes() > 0; ++tick) {
      for (size_t k = 0; k < frameSources.size(); ++k) {
        if (in.ConsumeBool()) Script(in, *frameSources[k], courses[k]);
      }
      const uint8_t between = in.ConsumeIntegral<uint8_t>();
      if (between & 1) server.ntpTime = in.ConsumeIntegral<int64_t>();
      if (between & 2) {
        const bool arm = in.ConsumeBool();
        logger.ArmCaptures(arm ? kThresholdsMs[in.ConsumeIntegralInRange(0, kThresholdCount - 1)]
                               : 0);
      }
      if (between & 4) {
        logger.SetPeriodMs(kPeriodSeconds[in.ConsumeIntegralInRange(0, kPeriodCount - 1)] * 1000);
      }
      // The system clock may be set back or on by the user between ticks.
      if (between & 8)
        clock.system100ns += in.ConsumeIntegralInRange<int64_t>(-100'000'000'000, 100'000'000'000);
      const uint32_t ms = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
      clock.tickMs += ms;
      clock.monotonicNs += int64_t{ms} * 1'000'000;
      clock.system100ns += int64_t{ms} * 10'000;
      logger.OnTick();
    }
    // Either end: stopped as the window stops it, or only destroyed.
    if (in.ConsumeBool()) {
      logger.StopLogging();
      logger.OnTick();
    }
  }
  FUZZ_CHECK(server.LiveReferences() == 0);
  CheckFiles(folder.path());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PinTimeZone("UTC0");
  // Only class objects registered in this process count: no user's or
  // system's registry is read.
  SetEnv("XDG_CONFIG_HOME", "/nonexistent/tiklo-fuzz");
  SetEnv("XDG_CONFIG_DIRS", "/nonexistent/tiklo-fuzz");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in);
  return 0;
}
