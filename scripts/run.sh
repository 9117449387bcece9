#!/usr/bin/env bash
# The main job: builds Tiklo (Release, into build/), registers the simulated
# device server for this user, and logs for 15 seconds with a 1-second period
# and step checking on into a fresh folder out/run-<timestamp>, then lists
# the files written there and ends with the run's report: its summary and the
# path of its report.html.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF
cmake --build build -j"$(nproc)"

build/platform/tiklo-regsvr "$root/build/simserver/libtiklo-simserver.so"

out="out/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # With a display, the window instead, with the user's stored settings; it
  # logs until it is closed.
  (cd "$out" && "$root/build/app/tiklo")
else
  (cd "$out" && "$root/build/app/tiklo-cli" --period 1 --check-step --duration 15)
fi

echo "Files written in $out:"
ls -l "$out"
echo
build/report/tiklo-report "$out"
