/*
 * Gathers the figures with four queries about this process and its address space, and fills the
 * result only once all of them have succeeded, so a caller gets a complete set or none.
 */
#include "platform/process_stats.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>

#include "platform/file_time.h"

namespace {

// A FILETIME splits one 64-bit count into two halves: high 1 and low 5 give 4294967301.
int64_t Ticks100ns(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  const HANDLE process = GetCurrentProcess();
  FILETIME creation;
  FILETIME exit;
  FILETIME kernel;
  FILETIME user;
  PROCESS_MEMORY_COUNTERS memory = {};
  MEMORYSTATUSEX space = {};
  // GlobalMemoryStatusEx fails unless the size is set beforehand.
  space.dwLength = sizeof space;
  DWORD handles = 0;
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user) ||
      !GetProcessMemoryInfo(process, &memory, sizeof memory) || !GlobalMemoryStatusEx(&space) ||
      !GetProcessHandleCount(process, &handles)) {
    return std::nullopt;
  }
  ProcessStats stats;
  stats.cpuSeconds = static_cast<double>(Ticks100ns(kernel) + Ticks100ns(user)) * 1e-7;
  // The epoch is taken off while both counts are still integers, so the conversion to double
  // rounds only the smaller difference.
  stats.startTimeSeconds = static_cast<double>(Ticks100ns(creation) - kFileTimeUnixEpoch) * 1e-7;
  stats.residentBytes = static_cast<int64_t>(memory.WorkingSetSize);
  // The process's address space in use, as Linux's virtual size counts it.
  stats.virtualBytes = static_cast<int64_t>(space.ullTotalVirtual - space.ullAvailVirtual);
  stats.openFds = handles;
  return stats;
}
