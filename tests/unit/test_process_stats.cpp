// The process's own figures as the system tells them: in seconds and bytes,
// and following what the process does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/process_stats.h"
#include "tests/support/test_support.h"

namespace {

TEST(ProcessStats, FollowWhatTheProcessDoes) {
  const std::optional<ProcessStats> first = ReadProcessStats();
  ASSERT_TRUE(first.has_value());
  const double now = static_cast<double>(std::time(nullptr));
  // This process started within the last ten minutes, to a clock tick.
  EXPECT_LE(first->startTimeSeconds, now + 1);
  EXPECT_GT(first->startTimeSeconds, now - 600);
  EXPECT_GT(first->residentBytes, 1 << 20);
  EXPECT_GE(first->virtualBytes, first->residentBytes);

  // A tenth of a second of CPU time, on one thread: no more than the
  // process's age (bounded, should a unit be far too small).
  std::optional<ProcessStats> busy = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (busy && busy->cpuSeconds < first->cpuSeconds + 0.1 &&
         std::chrono::steady_clock::now() < deadline) {
    busy = ReadProcessStats();
  }
  ASSERT_TRUE(busy.has_value());
  EXPECT_GE(busy->cpuSeconds, first->cpuSeconds + 0.1);
  EXPECT_LE(busy->cpuSeconds,
            static_cast<double>(std::time(nullptr)) - first->startTimeSeconds + 1);
  EXPECT_EQ(busy->startTimeSeconds, first->startTimeSeconds);

#ifndef _WIN32  // Wine counts no handles
  ScopedTempDir dir;
  const std::optional<ProcessStats> before = ReadProcessStats();
  std::FILE* file = std::fopen("open.txt", "w");
  ASSERT_NE(file, nullptr);
  const std::optional<ProcessStats> open = ReadProcessStats();
  std::fclose(file);
  ASSERT_TRUE(before && open);
  EXPECT_EQ(open->openFds, before->openFds + 1);
#endif
}

}  // namespace
