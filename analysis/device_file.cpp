#include "analysis/device_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "devices/device_info.h"
#include "platform/debug_output.h"

namespace {

// The forms of a device's file names around its key.
constexpr char kStatPrefix[] = "Stat_";
constexpr char kStepOverPrefix[] = "Time";  // then the threshold and kStepOverMs
constexpr char kStepOverMs[] = "ms_";
constexpr char kLatencyPrefix[] = "Latency_";
constexpr char kExtension[] = ".csv";
constexpr size_t kMaxThresholdDigits = 10;  // of an int32_t above 0

// The longest file name beside the key stays within the 255 bytes Linux
// takes in one path component, and so within Windows' 255 UTF-16 units: no
// character has more of those than UTF-8 bytes.
constexpr size_t kMaxFileKey = 255 - (sizeof kStepOverPrefix - 1) - kMaxThresholdDigits -
                               (sizeof kStepOverMs - 1) - (sizeof kExtension - 1);
static_assert(kMaxFileKey == 234);
static_assert(sizeof kLatencyPrefix - 1 <=
              (sizeof kStepOverPrefix - 1) + kMaxThresholdDigits + (sizeof kStepOverMs - 1));

std::atomic<int> failedOpens{0};
std::mutex sharedNamesMutex;
std::set<std::string> sharedNamesSaid;

bool Replaced(char32_t code) {
  if (code == ' ' || IsControlCharacter(code)) return true;
  return code < 0x80 && std::strchr("/\\<>:\"|?*", static_cast<char>(code)) != nullptr;
}

}  // namespace

std::string DeviceFileKey(const std::string& name) {
  return ReplaceInName(name, Replaced, kMaxFileKey);
}

std::string StatFileName(const std::string& name) {
  return kStatPrefix + DeviceFileKey(name) + kExtension;
}

std::string StepOverFileName(int32_t thresholdMs, const std::string& name) {
  return kStepOverPrefix + std::to_string(thresholdMs) + kStepOverMs + DeviceFileKey(name) +
         kExtension;
}

std::string LatencyFileName(const std::string& name) {
  return kLatencyPrefix + DeviceFileKey(name) + kExtension;
}

bool OpenDeviceFile(OutputFile& file, const std::string& fileName, const std::string& deviceName) {
  const int err = file.Open(fileName.c_str());
  if (err == 0) return true;
  ++failedOpens;
  if (err == EACCES && OutputFile::HeldInProcess(fileName)) {
    // Every file of every further device of that name would say the same.
    const std::lock_guard lock(sharedNamesMutex);
    if (sharedNamesSaid.insert(deviceName).second) {
      DebugPrintf(
          "Devices share the name '%s' in file names: only the first one's files are "
          "written\n",
          deviceName.c_str());
    }
    return false;
  }
  DebugEventPrintf(
      {"open_failed",
       {{"file", fileName, {}}, {"errno", {}, err}, {"reason", std::strerror(err), {}}}},
      "Can't open file '%s' with err=%d !!! (%s)\n", fileName.c_str(), err, std::strerror(err));
  return false;
}

int DeviceFileFailureCount() { return failedOpens.load(); }
