#!/usr/bin/env bash
# The report's speed figure: a day's run folder (24 h at 1 s, 8 devices,
# 86,400 rows per file; bench/day_run.h) reported by tiklo-report (Release
# build; the summary alone with --json, and with the page), the same files
# read by cat, and the same figures computed with pandas
# (bench/pandas_report.py), three times each, side by side, wall-clock seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target make_day_run tiklo-report >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
TZ=UTC0 "$build/bench/make_day_run" "$dir"
du -sh "$dir"
seconds() {
  local start end ms
  start=$(date +%s%N); "$@" >/dev/null 2>&1; end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}
for i in 1 2 3; do
  echo "cat:                 $(seconds sh -c 'cat "$0"/*.csv' "$dir") s"
  echo "tiklo-report --json: $(seconds env TZ=UTC0 "$build/report/tiklo-report" --json "$dir") s"
  echo "tiklo-report:        $(seconds env TZ=UTC0 "$build/report/tiklo-report" "$dir") s"
  echo "pandas:              $(seconds /usr/bin/python3 bench/pandas_report.py "$dir") s"
done
