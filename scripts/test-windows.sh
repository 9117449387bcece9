#!/usr/bin/env bash
# The Windows flavour's tests: installs what is missing, cross-builds with
# mingw-w64 (warnings as errors), builds the installer from the same build
# and runs every Windows test under Wine and Xvfb, the installer's own run
# (tests/windows/installer_windows.sh) among them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-windows.sh
gtest=$(bash scripts/windows-gtest.sh)
build=${TIKLO_WINDOWS_TEST_BUILD:-build-wintest}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake \
  -DTIKLO_WINDOWS_PREFIXES="$gtest" -DCMAKE_BUILD_TYPE=Release -DTIKLO_WERROR=ON -DTIKLO_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target all installer
xvfb-run -a -s "-screen 0 1024x768x24" bash scripts/wine-run.sh "$build" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
