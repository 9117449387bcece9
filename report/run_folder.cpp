#include "report/run_folder.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "analysis/device_file.h"

namespace {

bool ReadWhole(const std::filesystem::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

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

}  // namespace

std::string DeviceKey(const std::string& label) { return SafeFileName(label); }

RunFolder ReadRunFolder(const std::string& dir) {
  RunFolder folder;
  folder.dir = dir;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());

  auto read = [&](const std::string& name, std::string* text) {
    if (ReadWhole(std::filesystem::path(dir) / name, text)) return true;
    folder.problems.push_back(name + ": cannot be read");
    return false;
  };
  std::string text;
  for (const std::string& name : names) {
    std::string key;
    int32_t thresholdMs = 0;
    if (name == "times.csv") {
      folder.hasTimes = true;
      if (read(name, &text)) folder.timesRuns = ParseTimesFile(text, name, &folder.problems);
    } else if (StatKey(name, &key)) {
      DeviceFiles& device = folder.devices[key];
      device.statFile = name;
      if (read(name, &text)) device.statRuns = ParseStatFile(text, name, &folder.problems);
    } else if (StepOverKey(name, &thresholdMs, &key)) {
      StepOverFile file{name, thresholdMs, {}};
      if (read(name, &text)) file.windows = ParseStepOverFile(text, name, &folder.problems);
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
