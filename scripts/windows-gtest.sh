#!/usr/bin/env bash
# Cross-builds GoogleTest from Debian's sources (/usr/src/googletest) for the
# Windows flavour, once: the result is kept outside the checkout, keyed by the
# GoogleTest and compiler versions, and reused by every later build. Prints
# the install prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key="gtest-${gtest_version}-mingw-${compiler_version}"
cache=${TIKLO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tiklo}
prefix="$cache/$key"
if [ ! -f "$prefix/.complete" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cmake -S /usr/src/googletest -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake" \
    -DCMAKE_INSTALL_PREFIX="$work/prefix" -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$work/build" -j"$(nproc)" >&2
  cmake --install "$work/build" >&2
  # Moved into place whole, so that an interrupted build is never taken for a cached one.
  mkdir -p "$cache"
  rm -rf "$prefix"
  touch "$work/prefix/.complete"
  mv "$work/prefix" "$prefix"
fi
echo "$prefix"
