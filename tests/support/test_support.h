// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/step_stats.h"
#include "platform/clock.h"

// Makes a fresh directory, enters it, and on destruction goes back and
// removes it with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return location; }

 private:
  std::string location;
  std::string previous;
};

// The whole file, bytes as they are; "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Lines without their CR LF or LF.
std::vector<std::string> Lines(const std::string& text);
std::vector<std::string> Split(const std::string& line, char separator);
// The rows of a Stat file, read as the report reads them; headers, and a
// line cut short, are no rows.
std::vector<StepRow> StatRows(const std::string& text);

// Sets TZ for the process (e.g. "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3").
void PinTimeZone(const char* tz);
// Whether FileTimeToLocal and LocalZoneAt follow PinTimeZone. On Linux they
// do; on Windows they follow the system's zone (the test entries start the
// process in UTC, or in the zone an entry names).
extern const bool kFileTimeFollowsPinnedZone;

// The file name of a test's program `name` as the system shows it: ".exe"
// added on Windows.
std::string ProgramFileName(const std::string& name);
// What OutputFile::OpenFailureReason says of a file held by the test
// program `name` itself.
std::string HeldByThisProgramText(const std::string& name);

// Sets an environment variable of the process.
void SetEnv(const char* name, const char* value);

// A clock that shows whatever the test sets.
class FakeClock final : public Clock {
 public:
  uint32_t TickCountMs() const override { return tickMs; }
  int64_t MonotonicNs() const override { return monotonicNs; }
  int64_t SystemTime100ns() const override { return system100ns; }
  // Time stands still for the test: a wait ends at once.
  int WaitUntilNs(int64_t) const override { return 0; }
  // The zone the test sets, else the process's own.
  int32_t UtcOffsetMinAt(int64_t at100ns) const override {
    return utcOffsetMin ? *utcOffsetMin : Clock::UtcOffsetMinAt(at100ns);
  }

  uint32_t tickMs = 0;
  int64_t monotonicNs = 0;
  int64_t system100ns = 0;
  std::optional<int32_t> utcOffsetMin;
};
