// What the operating system counts for this process: its CPU time, memory
// and start, as metrics tell them.
#pragma once

#include <cstdint>
#include <optional>

struct ProcessStats {
  double cpuSeconds = 0;        // user and system CPU time since the start
  int64_t residentBytes = 0;    // resident memory; on Windows the working set
  int64_t virtualBytes = 0;     // virtual memory: the address space in use
  double startTimeSeconds = 0;  // when the process started, seconds since 1970 (UTC)
  int64_t openFds = 0;          // open file descriptors; on Windows open handles
};

// The figures now; none when the system does not tell them. On Linux reads
// /proc/self/stat and /proc/stat and lists /proc/self/fd (a few system calls
// per open descriptor); on Windows asks GetProcessTimes,
// GetProcessMemoryInfo, GlobalMemoryStatusEx and GetProcessHandleCount (Wine
// counts no handles: 0). Safe on any thread.
std::optional<ProcessStats> ReadProcessStats();
