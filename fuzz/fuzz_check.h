// What the fuzz targets share: a broken promise ends the run as a crash, so
// that libFuzzer keeps the input that broke it.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

// Named in the sanitizer's report, which the fuzzer's output keeps even
// when the target's own standard error is closed (-close_fd_mask=2).
#define FUZZ_CHECK(condition)                                          \
  do {                                                                 \
    if (!(condition)) {                                                \
      __sanitizer_report_error_summary("broken promise: " #condition); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)
