// The floor under tiklo-cli's CPU: a thread that wakes every 20 ms at an
// absolute deadline and does nothing else, for as many seconds as asked.
// Usage: bare_tick SECONDS
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "Usage: bare_tick SECONDS\n");
    return 2;
  }
  constexpr int64_t kTickNs = 20'000'000;
  const Clock& clock = SystemClock();
  int64_t next = clock.MonotonicNs();
  const int64_t end = next + static_cast<int64_t>(std::atoi(argv[1])) * 1'000'000'000;
  while ((next += kTickNs) <= end) clock.WaitUntilNs(next);
  return 0;
}
