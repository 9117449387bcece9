// What the device-server plugins share for their configuration files: one
// device per line, blank lines and '#' comments skipped, each bad line
// reported with its number, and the whole file refused when any line is bad.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ConfigError {
  int line;  // 1-based
  std::string what;
};

// Calls `parseLine` on every line of `text` (CR LF or LF) that is neither
// blank nor a comment; a line it refuses (false, with the reason in its
// second argument) adds one entry to *errors.
void ForEachConfigLine(
    const std::string& text,
    const std::function<bool(const std::string& line, std::string* error)>& parseLine,
    std::vector<ConfigError>* errors);

// The devices of a configuration text in file order: `parseLine` makes one
// from each line that is neither blank nor a comment, or refuses the line.
template <typename Device>
std::vector<Device> ParseConfigDevices(const std::string& text,
                                       bool (*parseLine)(const std::string& line, Device*,
                                                         std::string* error),
                                       std::vector<ConfigError>* errors) {
  std::vector<Device> devices;
  ForEachConfigLine(
      text,
      [&](const std::string& line, std::string* error) {
        Device device;
        if (!parseLine(line, &device, error)) return false;
        devices.push_back(device);
        return true;
      },
      errors);
  return devices;
}

// Reads the configuration file at `path`, then hands its text to `parse`,
// which gives the errors of its lines. False when the file cannot be read or
// has bad lines; each such problem goes to the debug output as
// "<who>: <path>: cannot read" or "<who>: <path>:<line>: <what>".
bool LoadConfigFile(const std::string& path, const char* who,
                    const std::function<std::vector<ConfigError>(const std::string& text)>& parse);
