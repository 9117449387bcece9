// The device server's binary contract: class and interface identifiers,
// device classes, the records it fills and the interfaces it implements.
// Interfaces derive singly from IUnknown and have no destructor, so the
// slot numbers below are vtable entries. Unnamed slots are reserved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com.h"

// {5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}
// clang-format off
constexpr GUID CLSID_DeviceServer = {0x5A1C7E20, 0x3B94, 0x4D61,
                                     {0x9E, 0x0A, 0x7C, 0x2F, 0x18, 0xD4, 0xB6, 0xE3}};
// {C3E41B72-06AF-4F38-A5D9-2E8B7063F1C4}
constexpr GUID IID_IDeviceServer = {0xC3E41B72, 0x06AF, 0x4F38,
                                    {0xA5, 0xD9, 0x2E, 0x8B, 0x70, 0x63, 0xF1, 0xC4}};
// {8D2F6A14-E957-4B03-B1C6-94A0D3E7528F}
constexpr GUID IID_IFrameHistory = {0x8D2F6A14, 0xE957, 0x4B03,
                                    {0xB1, 0xC6, 0x94, 0xA0, 0xD3, 0xE7, 0x52, 0x8F}};
// {1B7E93C5-42D0-4A8E-8F31-6C5B2E09D7A4}
constexpr GUID IID_INtpTime = {0x1B7E93C5, 0x42D0, 0x4A8E,
                               {0x8F, 0x31, 0x6C, 0x5B, 0x2E, 0x09, 0xD7, 0xA4}};
// {FE7923EA-21B9-4D3F-A36F-C1BAA9E2E1A8}
constexpr GUID IID_IServerEvents = {0xFE7923EA, 0x21B9, 0x4D3F,
                                    {0xA3, 0x6F, 0xC1, 0xBA, 0xA9, 0xE2, 0xE1, 0xA8}};
// {4C8B1E56-9A27-4F0D-B3E8-51D6A7C2940F}
constexpr GUID IID_ICaptureTimes = {0x4C8B1E56, 0x9A27, 0x4F0D,
                                    {0xB3, 0xE8, 0x51, 0xD6, 0xA7, 0xC2, 0x94, 0x0F}};
// {E60A2D98-7C13-4E5F-9B84-3A1F6C0E25B7}
constexpr GUID IID_IFrameSource = {0xE60A2D98, 0x7C13, 0x4E5F,
                                   {0x9B, 0x84, 0x3A, 0x1F, 0x6C, 0x0E, 0x25, 0xB7}};

constexpr int32_t kFrameSourceClass = 1;
constexpr int32_t kTimeSourceClass = 24;

// One frame as the server reports it.
struct FrameStamp {
  int64_t frame;     // frame number; consecutive frames, consecutive numbers
  int64_t time;      // arrival, FILETIME: 100 ns since 1601-01-01 UTC
  int64_t perf;      // performance-counter value
  int64_t reserved;  // read only from a server that answers for ICaptureTimes
};
static_assert(sizeof(FrameStamp) == 32);
static_assert(offsetof(FrameStamp, frame) == 0 && offsetof(FrameStamp, time) == 8 &&
              offsetof(FrameStamp, perf) == 16 && offsetof(FrameStamp, reserved) == 24);

constexpr size_t kDisplayNameUnits = 128;
constexpr size_t kTypeNameUnits = (1312 - 1048) / 2;

// What EnumDevices fills. Only the two names are read; the server need not
// terminate either of them.
struct DeviceInfo {
  uint8_t unread[792];
  char16_t displayName[kDisplayNameUnits];
  char16_t typeName[kTypeNameUnits];
};
static_assert(sizeof(DeviceInfo) == 1312);
static_assert(offsetof(DeviceInfo, displayName) == 792);
static_assert(offsetof(DeviceInfo, typeName) == 1048);

struct IDeviceServer : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 0 and an object answering for INtpTime (class 24) or IFrameSource (class 1).
  virtual HRESULT GetDevice(int32_t position, int32_t deviceClass, IUnknown** object) = 0;  // 7
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  // 0: the next device of the class at or after *index is described and
  // *index is one past its position. Anything else: no further device.
  virtual HRESULT EnumDevices(int32_t* index, int32_t deviceClass, DeviceInfo* info) = 0;  // 10
};

struct IFrameHistory : IUnknown {
  // Up to capacity of the newest stamps of the frame source at position,
  // oldest first; *count says how many. spare1 and spare2 are never read.
  virtual HRESULT GetFrameStamps(int32_t position, FrameStamp* buffer, int32_t capacity,
                                 int32_t* count, int64_t* spare1, int64_t* spare2) = 0;  // 3
};

struct INtpTime : IUnknown {
  // *time: the time source's time now, FILETIME. spare1 and spare2 are never read.
  virtual HRESULT GetNtpTime(int64_t* time, int64_t* spare1, int64_t* spare2) = 0;  // 3
};

struct IFrameSource : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT GetFrameRate(double* rate) = 0;  // 7: nominal frames per second
};

// Optional, asked for on the server object: what the server noticed about
// its devices and itself, for the run's journal (docs/journal.md). A server
// that does not answer for it changes nothing.
struct IServerEvents : IUnknown {
  // Moves the oldest events not yet taken into buffer, whole lines only:
  // each a JSON object (UTF-8) ended by '\n', with "event", "mono_ns" and,
  // for a device's, "position" in the frame-source class. *length: bytes
  // written. S_OK when more are waiting, S_FALSE when none are left. Never
  // waits; a line longer than capacity is dropped and replaced by an
  // "events_lost" event, as are events beyond what the server keeps.
  virtual HRESULT TakeEvents(char* buffer, int32_t capacity, int32_t* length) = 0;  // 3
};
// Optional, asked for on the server object: a server that answers for it
// says that the `reserved` field of every stamp it gives holds the frame's
// capture time in the sender's own wall clock, FILETIME (100 ns since
// 1601-01-01 UTC, as the sender believes it), and 0 where that is not known.
// A server that does not answer is never read there, whatever the field
// holds, so that servers written before this leave their files unchanged.
// The sender's clock is the camera's, not the host's: comparing it with
// `time` gives the delay from capture to arrival only as far as the two
// clocks agree (docs/device-server.md).
struct ICaptureTimes : IUnknown {
  // S_OK when the frame source at position may carry capture times; S_FALSE
  // when it never will (the logger then writes no latency file for it).
  // Never waits.
  virtual HRESULT HasCaptureTimes(int32_t position) = 0;  // 3
};
// clang-format on
