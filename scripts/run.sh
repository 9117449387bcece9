#!/usr/bin/env bash
# The main job: builds Tiklo (Release, into build/), registers a device
# server for this user (the simulated one, or the library TIKLO_SERVER names)
# and says which, and logs for 15 seconds with a 1-second period and step
# checking on into a fresh folder out/run-<timestamp>, then lists the files
# written there and ends with the run's report: its summary and the path of
# its report.html.
set -euo pipefail
# Named from where the caller stands.
server=${TIKLO_SERVER:+$(realpath -- "$TIKLO_SERVER")}
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF
cmake --build build -j"$(nproc)"

simulator="$root/build/simserver/libtiklo-simserver.so"
build/platform/tiklo-regsvr "${server:-$simulator}"
if [ -z "$server" ]; then
  echo "Device server: the simulator (three simulated cameras and a time source;"
  echo "  their settings: ~/.config/tiklo/simserver.conf, docs/device-server.md)."
else
  echo "Device server: $server (TIKLO_SERVER; without it, the simulator)."
fi
echo "  Another: TIKLO_SERVER=build/gstserver/libtiklo-gstserver.so bash scripts/run.sh"
echo "  (live cameras and streams, as ~/.config/tiklo/gstserver.conf lists them:"
echo "  docs/live-media.md), or any server library's path. It stays registered"
echo "  for this user until another is."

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
