#!/usr/bin/env bash
# Builds the Windows flavour (Release, into build-windows/) with mingw-w64 and
# its installer, build-windows/Tiklo-<version>-setup.exe, with NSIS. Installs
# the Debian packages it needs first, only those that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-windows.sh
build=build-windows
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target installer
ls -l "$build"/Tiklo-*-setup.exe
