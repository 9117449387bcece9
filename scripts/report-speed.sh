#!/usr/bin/env bash
# The report's speed figure: a day's run folder (24 h at 1 s, 8 devices,
# 86,400 rows per file; bench/day_run.h) reported by tiklo-report (Release
# build; the summary alone with --json, and with the page), the same files
# read by cat, and the same figures computed with pandas
# (bench/pandas_report.py), side by side in each of ROUNDS rounds (5 unless
# given). Prints per reader the CPU seconds (user + system) of each round,
# then min/median/max of the CPU seconds and of the ratio to cat of the
# same round.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target make_day_run tiklo-report >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
TZ=UTC0 "$build/bench/make_day_run" "$dir"
du -sh "$dir"
# CPU seconds of a command and its children, to the microsecond
# (getrusage), where /usr/bin/time gives hundredths.
cpu() {
  /usr/bin/python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.4f" % (u.ru_utime + u.ru_stime), end="")' "$@"
}
declare -A runs
readers=(cat json page pandas)
for ((i = 0; i < rounds; i++)); do
  runs[cat]+="$(cpu sh -c 'cat "$0"/*.csv' "$dir") "
  runs[json]+="$(cpu env TZ=UTC0 "$build/report/tiklo-report" --json "$dir") "
  runs[page]+="$(cpu env TZ=UTC0 "$build/report/tiklo-report" "$dir") "
  runs[pandas]+="$(cpu /usr/bin/python3 bench/pandas_report.py "$dir") "
done
spread() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END {
  printf "%.4g / %.4g / %.4g", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'; }
ratios() { paste -d' ' <(tr ' ' '\n' <<<"${runs[$1]}" | grep .) <(tr ' ' '\n' <<<"${runs[$2]}" | grep .) |
  awk '{ printf "%.2f ", ($2 > 0 ? $1 / $2 : 0) }'; }
for r in "${readers[@]}"; do
  printf '%-7s CPU s: %s   min/median/max %s' "$r" "${runs[$r]}" "$(spread <<<"${runs[$r]}")"
  [ "$r" != cat ] && printf '   x cat: %s' "$(ratios "$r" cat | spread)"
  [ "$r" = json ] && printf '   x pandas: %s' "$(ratios json pandas | spread)"
  echo
done
