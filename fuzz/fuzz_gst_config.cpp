// The live-media server's configuration parser on any text: no crash, and
// every device it makes keeps the limits its file format promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "gstserver/gst_config.h"

// Parses the input once, then checks the errors before the devices; both may be present together,
// since a bad line does not stop the ones after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ConfigError> errors;
  const std::vector<LiveDevice> devices = ParseGstConfig(text, &errors);
  int lastLine = 0;
  for (const ConfigError& error : errors) {
    // Strictly rising numbers mean file order and at most one error per line: 2 then 2 would fail.
    FUZZ_CHECK(error.line > lastLine && !error.what.empty());
    lastLine = error.line;
  }
  for (const LiveDevice& device : devices) {
    // DescribeDevice copies names without checking their length, so the parser has to bound them.
    FUZZ_CHECK(!device.name.empty() && device.name.size() < kDisplayNameUnits);
    FUZZ_CHECK(!device.utf8Name.empty());
    FUZZ_CHECK(!device.type.empty() && device.type.size() < kTypeNameUnits);
    if (device.deviceClass == kTimeSourceClass) {
      FUZZ_CHECK(!device.host.empty() && device.port > 0);
      continue;
    }
    FUZZ_CHECK(device.deviceClass == kFrameSourceClass);
    FUZZ_CHECK(device.source.find_first_not_of(" \t") != std::string::npos);
    FUZZ_CHECK(device.rate.den > 0 && device.rate.num >= 0);
    // An unknown rate is accepted here, but the next check refuses it for an rtp device.
    if (device.rate.Known()) FUZZ_CHECK(device.rate.Fps() > 0 && device.rate.Fps() <= 1000);
    FUZZ_CHECK(!device.rtp || device.rate.Known());
  }
  return 0;
}
