// A device server that misbehaves as $TIKLO_HOSTILE says, for tests of
// tiklo-cli against it: one time source "Clock" and one frame source "Cam"
// at 240 fps whose frames follow the monotonic clock, stamped from the
// system time of the server's creation on. Faults of
// GetFrameStamps start with its second call, so that set-up can read the
// newest stamp; the others hit every call.
//   stamps-sleep-5s  GetFrameStamps takes 5 s
//   stamps-hang      GetFrameStamps never returns
//   stamps-fail      GetFrameStamps fails with E_FAIL
//   stamps-negative  GetFrameStamps reports a count of -1
//   stamps-backwards from the second call on, frame numbers lie 10,000 lower
//   stamps-late-5s   no frame until 5 s after creation, numbered from then
//   stamps-never     no frame ever
//   stamps-time-back the first poll from 1.5 s after creation on gives
//                    stamp times 10 s before the truth, the next ones right
//   create-hang      creating the server never returns
//   ntp-hang         GetNtpTime never returns
//   release-hang     the last Release of IFrameHistory never returns
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_server.h"
#include "devices/inproc_server.h"

namespace {

constexpr double kRate = 240;

std::string Fault() {
  const char* fault = std::getenv("TIKLO_HOSTILE");
  return fault ? fault : "";
}

[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The system time as FILETIME (100 ns since 1601).
int64_t SystemFileTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
                 .count() /
             100 +
         116444736000000000;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Described {
  std::u16string name;
  std::u16string type;
};

class Clock final : public ComObject<INtpTime> {
 public:
  HRESULT GetNtpTime(int64_t* time, int64_t*, int64_t*) override {
    if (Fault() == "ntp-hang") Hang();
    // 2024-03-05 14:02:01 UTC as FILETIME.
    *time = 133541209210000000;
    return S_OK;
  }

 private:
  const GUID& Id() const override { return IID_INtpTime; }
};

class Server final : public DeviceServerBase {
 public:
  Server() : startNs(NowNs()), startFileTime(SystemFileTime()) {}

  ULONG Release() override {
    if (Fault() == "release-hang" && releasing) Hang();
    return DeviceServerBase::Release();
  }

  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) override {
    *object = nullptr;
    if (position != 0) return E_INVALIDARG;
    if (deviceClass == kTimeSourceClass) {
      *object = new Clock;
    } else if (deviceClass == kFrameSourceClass) {
      *object = new RateSource(kRate);
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }

  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) override {
    static const std::vector<Described> clocks = {{u"Clock", u"QVNTP"}};
    static const std::vector<Described> cams = {{u"Cam", u"Camera"}};
    return DescribeDevice(deviceClass == kTimeSourceClass    ? &clocks
                          : deviceClass == kFrameSourceClass ? &cams
                                                             : nullptr,
                          index, info);
  }

  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count,
                         int64_t* spare1, int64_t* spare2) override {
    const HRESULT hr = CheckStampsCall(position, 1, buffer, capacity, count, spare1, spare2);
    if (hr != S_OK) return hr;
    const bool faulty = calls++ > 0;
    // From the first poll on, the logger holds the server only through
    // IFrameHistory, so its last Release is the one at the stop.
    releasing = true;
    const std::string fault = faulty ? Fault() : "";
    if (fault == "stamps-sleep-5s") std::this_thread::sleep_for(std::chrono::seconds(5));
    if (fault == "stamps-hang") Hang();
    if (fault == "stamps-fail") return E_FAIL;
    if (fault == "stamps-negative") {
      *count = -1;
      return S_OK;
    }
    const int64_t lateNs = Fault() == "stamps-late-5s" ? 5'000'000'000 : 0;
    const int64_t sinceNs = NowNs() - startNs - lateNs;
    if (sinceNs < 0 || Fault() == "stamps-never") {
      *count = 0;
      return S_OK;
    }
    const int64_t newest = static_cast<int64_t>(sinceNs * kRate / 1e9) + 1;
    const int64_t shift = fault == "stamps-backwards" ? 10000 : 0;
    const bool back = fault == "stamps-time-back" && NowNs() - startNs >= 1'500'000'000 &&
                      !shiftedBack.exchange(true);
    const int64_t timeShift = back ? 100'000'000 : 0;
    const int32_t given = static_cast<int32_t>(std::min<int64_t>(capacity, newest));
    for (int32_t k = 0; k < given; ++k) {
      const int64_t frame = newest - given + 1 + k;
      const int64_t time =
          startFileTime + lateNs / 100 + static_cast<int64_t>(frame * 1e7 / kRate) - timeShift;
      buffer[k] = FrameStamp{frame + 20000 - shift, time, time, 0};
    }
    *count = given;
    return S_OK;
  }

 private:
  const int64_t startNs;
  const int64_t startFileTime;
  std::atomic<int> calls{0};
  std::atomic<bool> releasing{false};
  std::atomic<bool> shiftedBack{false};
};

HRESULT CreateServer(const GUID& iid, void** out) {
  if (Fault() == "create-hang") Hang();
  auto* server = new Server;
  const HRESULT hr = server->QueryInterface(iid, out);
  server->Release();
  return hr;
}

}  // namespace

DLL_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return GetServerClassObject(clsid, iid, out, CreateServer);
}
