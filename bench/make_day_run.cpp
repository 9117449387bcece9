// make_day_run DIR: writes the day's run folder of bench/day_run.h into DIR,
// for timing tiklo-report against other readers of the same files.
#include <cstdio>

#include "bench/day_run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: make_day_run DIR\n", stderr);
    return 2;
  }
  if (!WriteDayRun(argv[1])) {
    std::fprintf(stderr, "make_day_run: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
