#!/usr/bin/env bash
# Renders the report of the gold run folder (tests/gold/run) to
# docs/report.png with headless chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
build=${TIKLO_SHOT_BUILD:-build-shot}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target tiklo-report

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r tests/gold/run "$scratch/run"
(cd "$scratch" && TZ=UTC0 "$root/$build/report/tiklo-report" run >/dev/null)
timeout -k 5 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$scratch/profile" --window-size=1200,2100 \
  --screenshot="$root/docs/report.png" "file://$scratch/run/report.html" 2>/dev/null
ls -l docs/report.png
