#!/usr/bin/env bash
# tiklo-cli's CPU over a run, on the live-media server with two live 64x48
# test sources and an NTP time source (chronyd -x on loopback), and on the
# simulator with its default devices, side by side.
# Usage: bench/cpu_gstserver.sh BUILD [SECONDS]   (BUILD: a Release build with
# chronyd unpacked into BUILD/chrony by scripts/setup.sh BUILD)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
work=$(mktemp -d)
chronyd=""
cleanup() {
  [ -n "$chronyd" ] && kill "$chronyd" 2>/dev/null && wait "$chronyd" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/none
mkdir -p "$XDG_CONFIG_HOME/tiklo"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/chronyd.conf" <<CONF
port $port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 10
cmdport 0
bindcmdaddress $work/chronyd.sock
pidfile $work/chronyd.pid
driftfile $work/chronyd.drift
CONF
"$build/chrony/usr/sbin/chronyd" -d -x -u root -f "$work/chronyd.conf" -L 0 >"$work/chronyd.log" 2>&1 &
chronyd=$!
for _ in $(seq 50); do
  "$build/chrony/usr/bin/chronyc" -h "$work/chronyd.sock" tracking >/dev/null 2>&1 && break
  sleep 0.1
done

caps="video/x-raw,width=64,height=48"
cat > "$XDG_CONFIG_HOME/tiklo/gstserver.conf" <<CONF
time  "QVNTP" server=127.0.0.1:$port
frame "Test A" source="videotestsrc is-live=true ! $caps,framerate=25/1"
frame "Test B" source="videotestsrc is-live=true ! $caps,framerate=30000/1001"
CONF

run() {  # $1: server library, $2: label
  "$build/platform/tiklo-regsvr" "$1" >/dev/null
  mkdir -p "$work/run-$2"
  (cd "$work/run-$2" && /usr/bin/time -o "$work/time-$2" -f "%e %U %S" \
    "$build/app/tiklo-cli" --period 1 --duration "$seconds" >/dev/null)
  awk -v label="$2" '{ printf "%s: %.2f s elapsed, %.2f s user, %.2f s system, %.2f %% of one core\n",
                       label, $1, $2, $3, 100 * ($2 + $3) / $1 }' "$work/time-$2"
}
run "$build/gstserver/libtiklo-gstserver.so" gstserver
run "$build/simserver/libtiklo-simserver.so" simulator
