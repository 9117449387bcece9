// The live-media device server's devices and the configuration file that
// describes them (format at the top of gst_config.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "devices/server_config.h"
#include "gstserver/server_events.h"

// A frame rate as the fraction num / den; 0 / 1 for none.
struct FrameRate {
  int64_t num = 0;
  int64_t den = 1;
  bool Known() const { return num > 0; }
  double Fps() const { return static_cast<double>(num) / static_cast<double>(den); }
};

struct LiveDevice {
  int32_t deviceClass = kFrameSourceClass;  // or kTimeSourceClass
  std::u16string name;                      // at most 127 units
  std::string utf8Name;                     // the same, for messages
  std::u16string type;                      // at most kTypeNameUnits - 1 units
  // Frame sources: the GStreamer source description the server's own sink
  // is attached to; the nominal rate for streams whose caps give none; and
  // whether the stream must be RTP.
  std::string source;
  FrameRate rate;
  bool rtp = false;
  // Time sources: the NTP server.
  std::string host;
  uint16_t port = 123;
};

// The devices of a configuration text in file order; every bad line adds
// one entry to *errors (and no device).
std::vector<LiveDevice> ParseGstConfig(const std::string& text, std::vector<ConfigError>* errors);

// $XDG_CONFIG_HOME/tiklo/gstserver.conf; "" when there is no user directory.
std::string GstConfigPath();

// The devices of the configuration file; none, with a note on the debug
// output and in `events`, when there is no file. False, with each error on
// the debug output, when it cannot be read or has bad lines (no server is
// made, so no event is kept).
bool LoadLiveDevices(std::vector<LiveDevice>* devices, ServerEvents& events);
