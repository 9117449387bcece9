#!/usr/bin/env bash
# Renders the running window to docs/tiklo.png: builds tiklo and the
# simulated device server, registers the simulator for a scratch user, runs
# tiklo under Xvfb in a scratch folder with rows every second, and takes the
# window's picture once a few rows have been shown.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
build=${TIKLO_SHOT_BUILD:-build-shot}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tiklo tiklo-regsvr tiklo_simserver

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/out" "$root/docs"
export XDG_CONFIG_HOME=$scratch/config
"$build/platform/tiklo-regsvr" "$build/simserver/libtiklo-simserver.so"
printf '[Main]\nPeriodSec=1\n' >"$XDG_CONFIG_HOME/tiklo.conf"

cat >"$scratch/shoot.sh" <<'EOF'
set -euo pipefail
tiklo=$1 picture=$2
"$tiklo" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  xwininfo -name Tiklo >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 3  # a few rows, so that the status text shows every clock
window=$(xwininfo -name Tiklo | awk '/Window id:/ {print $4}')
import -window "$window" "$picture"
EOF
(cd "$scratch/out" &&
  xvfb-run -a -s "-screen 0 800x600x24" bash "$scratch/shoot.sh" "$root/$build/app/tiklo" \
    "$root/docs/tiklo.png")
echo "wrote docs/tiklo.png"
