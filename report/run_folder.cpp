#include "report/run_folder.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "analysis/device_file.h"

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "Stat_<key>.csv": the key.
bool StatKey(const std::string& name, std::string* key) {
  if (name.rfind("Stat_", 0) != 0 || !EndsWith(name, ".csv") || name.size() <= 9) return false;
  *key = name.substr(5, name.size() - 9);
  return true;
}

// "Time<N>ms_<key>.csv": the threshold and the key.
bool StepOverKey(const std::string& name, int32_t* thresholdMs, std::string* key) {
  if (name.rfind("Time", 0) != 0 || !EndsWith(name, ".csv")) return false;
  const char* first = name.data() + 4;
  const char* last = name.data() + name.size();
  const auto [next, error] = std::from_chars(first, last, *thresholdMs);
  if (error != std::errc() || next == first || *thresholdMs <= 0) return false;
  const std::string rest(next, last);
  if (rest.rfind("ms_", 0) != 0 || rest.size() <= 7) return false;
  *key = rest.substr(3, rest.size() - 7);
  return true;
}

bool IsRunFileName(const std::string& name) {
  std::string key;
  int32_t thresholdMs = 0;
  return name == "times.csv" || StatKey(name, &key) || StepOverKey(name, &thresholdMs, &key);
}

}  // namespace

std::string DeviceKey(const std::string& label) { return SafeFileName(label); }

RunFolder ReadRunFolder(const std::string& dir) {
  RunFolder folder;
  folder.dir = dir;
  std::vector<std::string> names;
  std::vector<std::string> unreadable;  // sorted with the names
  // Every error is named, none thrown: the iterator is advanced with an
  // error code, and an entry that cannot be followed (a loop of symbolic
  // links, a link to nothing) is told for what it is.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) folder.problems.push_back(dir + ": cannot be read: " + ec.message());
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statError;
    const std::filesystem::file_status status = std::filesystem::status(it->path(), statError);
    if (statError) {
      if (IsRunFileName(name)) {
        unreadable.push_back(name + ": cannot be read: " +
                             (statError == std::errc::too_many_symbolic_link_levels
                                  ? std::string("a loop of symbolic links")
                                  : statError.message()));
      }
      continue;
    }
    if (std::filesystem::is_regular_file(status)) names.push_back(name);
  }
  if (ec && !names.empty()) folder.problems.push_back(dir + ": listing cut short: " + ec.message());
  std::sort(names.begin(), names.end());
  std::sort(unreadable.begin(), unreadable.end());
  folder.problems.insert(folder.problems.end(), unreadable.begin(), unreadable.end());

  // Each file streamed through its parser; a read error is named and what
  // came before it kept.
  auto read = [&](const std::string& name, auto parse) {
    FileLines lines((std::filesystem::path(dir) / name).string(), name, &folder.problems);
    auto parsed = parse(lines, name, &folder.problems);
    if (!lines.Error().empty())
      folder.problems.push_back(name + ": cannot be read: " + lines.Error());
    return parsed;
  };
  for (const std::string& name : names) {
    std::string key;
    int32_t thresholdMs = 0;
    if (name == "times.csv") {
      folder.hasTimes = true;
      folder.timesRuns = read(name, ParseTimesLines);
    } else if (StatKey(name, &key)) {
      DeviceFiles& device = folder.devices[key];
      device.statFile = name;
      device.statRuns = read(name, ParseStatLines);
    } else if (StepOverKey(name, &thresholdMs, &key)) {
      StepOverFile file{name, thresholdMs, {}};
      file.windows = read(name, ParseStepOverLines);
      folder.devices[key].stepOverFiles.push_back(std::move(file));
    }
  }
  for (auto& [key, device] : folder.devices) {
    std::sort(
        device.stepOverFiles.begin(), device.stepOverFiles.end(),
        [](const StepOverFile& a, const StepOverFile& b) { return a.thresholdMs < b.thresholdMs; });
  }

  // Files the run should have written.
  if (!folder.hasTimes && !folder.devices.empty()) {
    folder.problems.push_back("times.csv: missing; the report has no clocks");
  }
  std::set<std::string> missing;
  for (const TimesRun& run : folder.timesRuns) {
    for (const std::string& label : run.deviceLabels) {
      const std::string key = DeviceKey(label);
      // Listed all the same, with what times.csv says of it.
      if (!folder.devices[key].statFile.empty() || !missing.insert(key).second) continue;
      folder.problems.push_back("Stat_" + key + ".csv: missing (device \"" + label +
                                "\" in times.csv line " + std::to_string(run.headerLine) + ")");
    }
  }
  return folder;
}
