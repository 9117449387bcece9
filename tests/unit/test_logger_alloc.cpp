// A tick without a row allocates nothing. This binary replaces the global
// allocation functions to count what is allocated while a tick runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tests/support/logger_fixture.h"

namespace {

// Allocations count only while this is set, which keeps set-up and the test framework's own out of
// the figure.
bool counting = false;
long allocations = 0;

void* Allocate(std::size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which operator new would take for exhausted memory, so an empty
  // request gets one byte.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand a null back to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Memory from the replaced operator new comes from malloc, so each form of delete must give it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST_F(LoggerTest, ATickWithoutARowAllocatesNothing) {
  for (int i = 0; i < kMaxDevices; ++i) {
    FakeDevice& device = server->AddFrameSource(NumberedName(i));
    device.framesPerCall = 16;
    device.firstTime = kFileTimeBase;
  }
  server->AddTimeSource(u"Clock");
  Start();
  logger->ArmCaptures(1);
  ASSERT_EQ(logger->Devices().size(), static_cast<size_t>(kMaxDevices));
  ASSERT_GT(logger->Devices()[0].capture.ThresholdMs(), 0);
  // Polls and status texts are compared with these afterwards: the ticks must have polled every
  // device, and no row may have been written, or zero allocations would prove nothing.
  const int32_t pollsBefore = server->GetFrameStampsCalls();
  const size_t rowsBefore = window.statusTexts.size();

  counting = true;
  for (int tick = 0; tick < 20; ++tick) TickAfter(20);
  // Cleared before the checks, which may allocate themselves.
  counting = false;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(server->GetFrameStampsCalls() - pollsBefore, 20 * kMaxDevices);
  EXPECT_EQ(window.statusTexts.size(), rowsBefore);
  logger->StopLogging();
}

// The counter itself: a row builds texts, so it must see allocations.
TEST_F(LoggerTest, ARowIsSeenToAllocate) {
  server->AddFrameSource(u"Cam").framesPerCall = 16;
  Start(1000);
  // The count is global to the process, so an earlier test's figure must not carry over.
  allocations = 0;
  counting = true;
  TickAfter(1000);
  counting = false;
  EXPECT_GT(allocations, 0);
  logger->StopLogging();
}

}  // namespace
