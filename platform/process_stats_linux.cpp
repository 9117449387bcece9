#include "platform/process_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// The boot time, seconds since 1970: a process's start is counted from it.
std::optional<int64_t> BootTimeSeconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      int64_t seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name, in parentheses, may hold blanks and parentheses of its
  // own: the fields are counted from after the last ')'.
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(nameEnd + 1));
  // Fields 3 to 24 of proc(5): utime is the 14th, stime the 15th, starttime
  // the 22nd, vsize the 23rd, rss the 24th.
  std::string field[22];
  for (std::string& f : field) {
    if (!(fields >> f)) return std::nullopt;
  }
  const std::optional<int64_t> boot = BootTimeSeconds();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (!boot || ticksPerSecond <= 0 || pageBytes <= 0) return std::nullopt;
  const double tick = 1.0 / static_cast<double>(ticksPerSecond);
  ProcessStats stats;
  try {
    stats.cpuSeconds = static_cast<double>(std::stoll(field[11]) + std::stoll(field[12])) * tick;
    stats.startTimeSeconds =
        static_cast<double>(*boot) + static_cast<double>(std::stoll(field[19])) * tick;
    stats.virtualBytes = std::stoll(field[20]);
    stats.residentBytes = std::stoll(field[21]) * pageBytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++stats.openFds;
  }
  if (error) return std::nullopt;
  // The listing's own descriptor was among them.
  --stats.openFds;
  return stats;
}
