#!/usr/bin/env bash
# The report page's drawing time in Debian's headless chromium: a day's run
# folder (24 h at 1 s, 8 devices; bench/day_run.h) reported by tiklo-report
# (Release build), its page opened 5 times, each in a fresh profile. Per
# load: the page's own figure (data-drawn-ms: from opening to the load
# event, which waits for every chart's canvas to be filled) and the
# browser's wall-clock time from start to exit; then min/median/max of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target make_day_run tiklo-report >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/day"
TZ=UTC0 "$build/bench/make_day_run" "$dir/day"
TZ=UTC0 "$build/report/tiklo-report" "$dir/day" >/dev/null
drawn=() wall=()
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$dir/profile$i" --window-size=1280,1024 \
    --dump-dom "file://$dir/day/report.html" 2>/dev/null >"$dir/dom.html"
  end=$(date +%s%N)
  ms=$(grep -o 'data-drawn-ms="[0-9]*"' "$dir/dom.html" | grep -o '[0-9]*')
  drawn+=("$ms") wall+=($(((end - start) / 1000000)))
  echo "load $i: drawn ${ms} ms, browser ${wall[-1]} ms"
done
stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print "min " v[1] ", median " v[3] ", max " v[5] " ms"}'; }
echo "drawn (the page's figure): $(stats "${drawn[@]}")"
echo "browser start to exit:     $(stats "${wall[@]}")"
