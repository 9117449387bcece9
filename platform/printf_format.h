// Format checking of printf-style functions: the arguments from position
// `firstAt` on are checked against the format at position `formatAt`
// (1-based; `this` counts). GCC checks the C99 family, which the Windows
// build uses too (__USE_MINGW_ANSI_STDIO); clang knows it only as printf.
#pragma once

#if defined(__clang__)
#define TIKLO_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
#else
#define TIKLO_PRINTF_FORMAT(formatAt, firstAt) \
  __attribute__((format(gnu_printf, formatAt, firstAt)))
#endif
