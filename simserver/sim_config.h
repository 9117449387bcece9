// The simulated device server's devices and the configuration file that
// describes them (format at the top of sim_config.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device_server.h"
#include "devices/server_config.h"

struct SimDevice {
  int32_t deviceClass = kFrameSourceClass;  // or kTimeSourceClass
  std::u16string name;                      // at most 127 units
  std::u16string type;                      // at most kTypeNameUnits - 1 units
  // Time sources: the time runs offset100ns ahead of the system clock, plus
  // driftPpm millionths of the time elapsed since the server was created.
  int64_t offset100ns = 0;
  double driftPpm = 0;
  // ...and steps by jump100ns once jumpAfterNs have passed (0: never).
  int64_t jump100ns = 0;
  int64_t jumpAfterNs = 0;
  // Frame sources: nominal rate in frames per second; each frame arrives
  // 0 to jitterNs late, is lost with probability dropRate, and none arrive
  // during the last stallNs of every stallEveryNs (0: no stall). The seed
  // makes jitter and drops repeatable.
  double rate = 25;
  int64_t jitterNs = 0;
  double dropRate = 0;
  int64_t stallEveryNs = 0;
  int64_t stallNs = 0;
  uint64_t seed = 1;
};

// The devices of a configuration text in file order; every bad line adds
// one entry to *errors (and no device).
std::vector<SimDevice> ParseSimConfig(const std::string& text, std::vector<ConfigError>* errors);

// The built-in devices, used when there is no configuration file.
std::vector<SimDevice> DefaultSimDevices();

// $XDG_CONFIG_HOME/tiklo/simserver.conf; "" when there is no user directory.
std::string SimConfigPath();

// The devices of the configuration file, or the built-in ones when it does
// not exist. False, with each error on the debug output, when it cannot be
// read or has bad lines.
bool LoadSimDevices(std::vector<SimDevice>* devices);
