// Configuration file of the simulated device server:
// $XDG_CONFIG_HOME/tiklo/simserver.conf ($HOME/.config/tiklo/simserver.conf).
// Without it the server has the built-in devices of kDefaultConfig below.
// With it the server has exactly the devices it lists; a file with any bad
// line is refused as a whole (each bad line is reported on the debug output
// as "simserver: FILE:LINE: what") and the server is then not created.
//
// One device per line; blank lines and lines starting with '#' are ignored.
// A device's position in its class is its order among the lines of that
// class.
//
//   time  "NAME" [type=TYPE] [offset_ms=MS] [drift_ppm=PPM]
//               [jump_ms=MS jump_after_s=S]
//   frame "NAME" [type=TYPE] [rate=FPS] [jitter_us=US] [drop=P]
//                [stall_every_ms=MS stall_ms=MS] [seed=N]
//
//   time        a device of the time-source class (24); type defaults to QVNTP.
//   frame       a device of the frame-source class (1); type defaults to QVCAP.
//   NAME        display name in double quotes, UTF-8, 1 to 127 characters.
//   TYPE        type name, no blanks, 1 to 131 characters.
//   offset_ms   time ahead of the system clock (negative: behind), default 0.
//   drift_ppm   extra millionths gained per unit of time, default 0.
//   jump_ms, jump_after_s
//               the time steps by jump_ms (negative: back) once jump_after_s
//               seconds of the monotonic clock have passed since the server
//               was created; both or neither; default no jump.
//   rate        nominal frames per second, 0.001 to 1000, default 25.
//   jitter_us   frames arrive up to this late, below one frame period, default 0.
//   drop        probability that a frame is lost, 0 <= P < 1, default 0.
//   stall_every_ms, stall_ms
//               no frames during the last stall_ms of every stall_every_ms of
//               the monotonic clock (0 < stall_ms < stall_every_ms); both or
//               neither; default no stall.
//   seed        unsigned integer making jitter and drops repeatable, default 1.
#include "simserver/sim_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/config_dirs.h"
#include "platform/debug_output.h"
#include "platform/utf16.h"

namespace {

constexpr double kMinRate = 0.001;

constexpr const char* kDefaultConfig =
    "time  \"QVNTP\"   offset_ms=25 drift_ppm=2\n"
    "frame \"Cam A\"   rate=25 seed=1\n"
    "frame \"Cam B\"   rate=29.97 jitter_us=2000 drop=0.002 seed=2\n"
    "frame \"NetKey\"  type=QVNETKEY rate=25 seed=3\n"
    "frame \"Input 2\" rate=59.94 seed=4\n";

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// The device of one non-blank line, or the reason it is not one.
bool ParseLine(const std::string& line, SimDevice* device, std::string* error) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  if (kind == "time") {
    device->deviceClass = kTimeSourceClass;
    device->type = u"QVNTP";
  } else if (kind == "frame") {
    device->deviceClass = kFrameSourceClass;
    device->type = u"QVCAP";
  } else {
    *error = "expected time or frame, found '" + kind + "'";
    return false;
  }
  size_t open = line.find_first_not_of(" \t", line.find(kind) + kind.size());
  size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (open == std::string::npos || line[open] != '"' || close == std::string::npos) {
    *error = "expected a device name in double quotes";
    return false;
  }
  std::string name = line.substr(open + 1, close - open - 1);
  in.seekg(static_cast<std::streamoff>(close + 1));
  if (!Utf8ToUtf16(name, &device->name)) {
    *error = "device name is not UTF-8";
    return false;
  }
  if (device->name.empty() || device->name.size() > kDisplayNameUnits - 1) {
    *error = "device name must have 1 to 127 characters";
    return false;
  }

  bool timeSource = device->deviceClass == kTimeSourceClass;
  double stallEveryMs = 0;
  double stallMs = 0;
  double jumpMs = 0;
  double jumpAfterS = 0;
  std::string field;
  while (in >> field) {
    size_t equals = field.find('=');
    std::string key = field.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
    if (equals == std::string::npos) {
      *error = "expected key=value, found '" + field + "'";
      return false;
    }
    double number = 0;
    bool good = true;
    if (key == "type") {
      std::u16string type;
      good = Utf8ToUtf16(value, &type) && !type.empty() && type.size() < kTypeNameUnits;
      device->type = type;
    } else if (timeSource && key == "offset_ms") {
      good = ParseDouble(value, &number) && std::fabs(number) < 1e12;
      device->offset100ns = std::llround(number * 1e4);
    } else if (timeSource && key == "drift_ppm") {
      good = ParseDouble(value, &number) && std::fabs(number) < 1e6;
      device->driftPpm = number;
    } else if (timeSource && key == "jump_ms") {
      good = ParseDouble(value, &jumpMs) && jumpMs != 0 && std::fabs(jumpMs) < 1e12;
    } else if (timeSource && key == "jump_after_s") {
      good = ParseDouble(value, &jumpAfterS) && jumpAfterS > 0 && jumpAfterS < 1e9;
    } else if (!timeSource && key == "rate") {
      // A frame in 1000 s is the slowest: far slower rates overflow the
      // frames' due times in nanoseconds.
      good = ParseDouble(value, &number) && number >= kMinRate && number <= 1000;
      device->rate = number;
    } else if (!timeSource && key == "jitter_us") {
      good = ParseDouble(value, &number) && number >= 0 && number < 1e6;
      device->jitterNs = std::llround(number * 1e3);
    } else if (!timeSource && key == "drop") {
      good = ParseDouble(value, &number) && number >= 0 && number < 1;
      device->dropRate = number;
    } else if (!timeSource && key == "stall_every_ms") {
      good = ParseDouble(value, &stallEveryMs) && stallEveryMs > 0 && stallEveryMs < 1e9;
    } else if (!timeSource && key == "stall_ms") {
      good = ParseDouble(value, &stallMs) && stallMs > 0 && stallMs < 1e9;
    } else if (!timeSource && key == "seed") {
      good = ParseUnsigned(value, &device->seed);
    } else {
      *error = "unknown key '" + key + "' for a " + kind + " device";
      return false;
    }
    if (!good) {
      *error = "bad value for " + key + ": '" + value + "'";
      return false;
    }
  }
  // Checked as the server keeps them: a value below their unit (100 ns for
  // the jump, 1 ns otherwise) would round to none, or to a stall that
  // fills its whole cycle.
  device->jump100ns = std::llround(jumpMs * 1e4);
  device->jumpAfterNs = std::llround(jumpAfterS * 1e9);
  device->stallEveryNs = std::llround(stallEveryMs * 1e6);
  device->stallNs = std::llround(stallMs * 1e6);
  if ((stallEveryMs > 0 || stallMs > 0) &&
      !(device->stallNs > 0 && device->stallNs < device->stallEveryNs)) {
    *error = "stall_every_ms and stall_ms go together, with stall_ms the smaller";
    return false;
  }
  if ((jumpMs != 0 || jumpAfterS > 0) && !(device->jump100ns != 0 && device->jumpAfterNs > 0)) {
    *error = "jump_ms and jump_after_s go together";
    return false;
  }
  if (!timeSource && device->jitterNs >= 1e9 / device->rate) {
    *error = "jitter_us must be below one frame period";
    return false;
  }
  return true;
}

}  // namespace

std::vector<SimDevice> ParseSimConfig(const std::string& text, std::vector<ConfigError>* errors) {
  return ParseConfigDevices<SimDevice>(text, ParseLine, errors);
}

std::vector<SimDevice> DefaultSimDevices() {
  std::vector<ConfigError> errors;
  return ParseSimConfig(kDefaultConfig, &errors);
}

std::string SimConfigPath() {
  std::string dir = UserConfigDir();
  return dir.empty() ? "" : dir + "/tiklo/simserver.conf";
}

bool LoadSimDevices(std::vector<SimDevice>* devices) {
  std::string path = SimConfigPath();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    *devices = DefaultSimDevices();
    return true;
  }
  return LoadConfigFile(path, "simserver", [&](const std::string& text) {
    std::vector<ConfigError> errors;
    *devices = ParseSimConfig(text, &errors);
    return errors;
  });
}
