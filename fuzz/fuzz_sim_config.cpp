// The simulator's configuration parser on any text: no crash, and every
// device it makes keeps the limits its file format promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "simserver/sim_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ConfigError> errors;
  const std::vector<SimDevice> devices = ParseSimConfig(text, &errors);
  int lastLine = 0;
  for (const ConfigError& error : errors) {
    FUZZ_CHECK(error.line > lastLine && !error.what.empty());
    lastLine = error.line;
  }
  for (const SimDevice& device : devices) {
    FUZZ_CHECK(device.deviceClass == kTimeSourceClass || device.deviceClass == kFrameSourceClass);
    FUZZ_CHECK(!device.name.empty() && device.name.size() < kDisplayNameUnits);
    FUZZ_CHECK(!device.type.empty() && device.type.size() < kTypeNameUnits);
    if (device.deviceClass == kTimeSourceClass) {
      FUZZ_CHECK(std::isfinite(device.driftPpm));
      FUZZ_CHECK((device.jump100ns != 0) == (device.jumpAfterNs > 0));
      continue;
    }
    FUZZ_CHECK(device.rate >= 0.001 && device.rate <= 1000);
    FUZZ_CHECK(device.jitterNs >= 0 && device.jitterNs < 1e9 / device.rate);
    FUZZ_CHECK(device.dropRate >= 0 && device.dropRate < 1);
    // No stall, or a stall shorter than its cycle: frames do arrive.
    FUZZ_CHECK((device.stallEveryNs == 0 && device.stallNs == 0) ||
               (device.stallNs > 0 && device.stallNs < device.stallEveryNs));
  }
  return 0;
}
