#!/usr/bin/env bash
# The metrics' cost: tiklo-cli (Release, default simulator, 1 s period) for
# 60 s without metrics, then 60 s with --metrics while a Prometheus server on
# loopback scrapes it every second; CPU time of tiklo-cli from /usr/bin/time.
# Needs curl for the count of scrapes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-bench
seconds=${1:-60}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIKLO_TESTS=OFF -DTIKLO_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target tiklo-cli tiklo-regsvr tiklo_simserver >/dev/null
scratch=$(mktemp -d)
engine=""
trap '[ -n "$engine" ] && kill "$engine" 2>/dev/null; rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_CONFIG_DIRS=$scratch/none
"$build/platform/tiklo-regsvr" "$build/simserver/libtiklo-simserver.so" >/dev/null
port=19464
cat >"$scratch/prometheus.yml" <<END
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tiklo
    static_configs:
      - targets: ["127.0.0.1:$port"]
END
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
  --web.listen-address=127.0.0.1:19090 >"$scratch/engine.log" 2>&1 &
engine=$!

run() {  # label, options
  local label=$1; shift
  mkdir -p "$scratch/$label"
  (cd "$scratch/$label" && /usr/bin/time -f "%U %S" -o "$scratch/$label.time" \
     "$root/$build/app/tiklo-cli" --period 1 --duration "$seconds" "$@" >/dev/null)
  read -r user sys <"$scratch/$label.time"
  echo "$label: user $user s, system $sys s over $seconds s:" \
       "$(echo "$user $sys $seconds" | awk '{printf "%.2f", 100 * ($1 + $2) / $3}') % of a core"
}
run without-metrics
run with-metrics --metrics 127.0.0.1:$port
# The scrapes that Tiklo served, as Prometheus last saw the count.
scrapes=$(curl -s "http://127.0.0.1:19090/api/v1/query?query=max_over_time(exposer_scrapes_total%5B10m%5D)" \
  | grep -o '"value":\[[^]]*\]' || true)
echo "scrapes served: $scrapes"
