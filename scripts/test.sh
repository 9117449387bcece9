#!/usr/bin/env bash
# Installs what is missing (chronyd for the tests into the build folder),
# builds the test build (warnings as errors, address and undefined-behaviour
# sanitizers) and runs every test under Xvfb; then builds the fuzz targets
# with clang and runs each for a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIKLO_TEST_BUILD:-build-test}
bash scripts/setup.sh "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTIKLO_WERROR=ON -DTIKLO_SANITIZE=ON -DTIKLO_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
cd "$build"
xvfb-run -a ctest --output-on-failure -j"$(nproc)"
cd "$OLDPWD"
bash scripts/fuzz.sh "${TIKLO_FUZZ_SECONDS:-15}"
