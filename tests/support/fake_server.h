// An in-process device server for tests: scripted time sources and frame
// sources, registered with the COM runtime for CLSID_DeviceServer while the
// object lives. COM must be joined on the thread before construction.
// References are only counted, never end an object, so a test can check that
// everything handed out was released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_server.h"

struct FakeDevice {
  // Copied into DeviceInfo as given: up to 128 and 132 units, terminated
  // only when shorter.
  std::u16string displayName;
  std::u16string typeName;
  // GetDevice fails (and still hands out an object, which must be released).
  bool getDeviceFails = false;
  // The object answers for neither INtpTime nor IFrameSource.
  bool noInterface = false;
  double frameRate = 25.0;

  // What GetFrameStamps gives: the newest `capacity` of these, oldest first,
  // and never more than the newest `holds` of them (0: all).
  std::vector<FrameStamp> stamps;
  int32_t holds = 0;
  // When above 0, stamps are made instead: every call first produces this
  // many further frames, numbered on from nextFrame, frame n arriving at
  // firstTime + n nominal periods, and gives the newest of them. Allocates
  // nothing.
  int32_t framesPerCall = 0;
  int64_t nextFrame = 1;
  int64_t firstTime = 0;
  // What a made stamp's `reserved` holds (the capture time of a server that
  // answers for ICaptureTimes, or garbage of one that does not), from its
  // frame number and arrival time; none: 0.
  std::function<int64_t(int64_t frame, int64_t arrival)> reserved;
  // What HasCaptureTimes answers for it.
  HRESULT hasCaptureTimes = S_FALSE;
  // Faults: a count reported instead of the true one, and the call's result.
  bool overrideCount = false;
  int32_t countOverride = 0;
  HRESULT stampsResult = S_OK;
  // Run first in every GetFrameStamps of the device, on the caller's thread:
  // to move a fake clock as a slow call would, or to hold the call.
  std::function<void()> onStamps;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Devices in enumeration order. References stay valid.
  FakeDevice& AddTimeSource(std::u16string displayName, std::u16string typeName = u"QVNTP");
  FakeDevice& AddFrameSource(std::u16string displayName, double frameRate = 25.0,
                             std::u16string typeName = u"Camera");

  // How EnumDevices of the frame-source class answers past the listed
  // devices: "no further device" as it should, S_OK for ever without moving
  // the index, S_OK for ever moving it on, or S_OK setting it to
  // `enumFaultIndex`. Each such answer describes a device "Ghost".
  enum class EnumFault { kNone, kStuck, kEndless, kIndexTo };
  EnumFault enumFault = EnumFault::kNone;
  int32_t enumFaultIndex = 0;
  int32_t EnumDevicesCalls() const { return enumCalls; }

  // What GetNtpTime reports (FILETIME), and its result.
  int64_t ntpTime = 0;
  HRESULT ntpResult = S_OK;
  // The server answers no QueryInterface for IFrameHistory.
  bool refuseFrameHistory = false;
  // The server answers for IServerEvents; TakeEvents hands out these lines
  // (each ended by '\n'), as many whole ones as fit.
  bool serverEvents = false;
  std::string events;
  // The server answers for ICaptureTimes.
  bool captureTimes = false;
  int32_t HasCaptureTimesCalls() const { return captureTimesCalls; }

  // References held on anything the server handed out, the server included.
  int LiveReferences() const;
  int32_t GetFrameStampsCalls() const { return stampsCalls; }

 private:
  struct Object;
  struct Server;
  struct Factory;

  friend struct Server;
  HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info);
  HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object);
  HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity, int32_t* count);
  HRESULT TakeEvents(char* buffer, int32_t capacity, int32_t* length);
  HRESULT HasCaptureTimes(int32_t position);

  std::deque<FakeDevice> timeSources;
  std::deque<FakeDevice> frameSources;
  std::vector<std::unique_ptr<Object>> objects;  // one per device
  std::unique_ptr<Server> server;
  std::unique_ptr<Factory> factory;
  DWORD cookie = 0;
  int32_t stampsCalls = 0;
  int32_t enumCalls = 0;
  int32_t captureTimesCalls = 0;
};
