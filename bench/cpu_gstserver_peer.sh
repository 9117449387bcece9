#!/usr/bin/env bash
# tiklo-cli's CPU on the live-media server with two live 64x48 sources,
# against gst-launch-1.0 running the same two source descriptions into
# fakesink, side by side over the same seconds: the machine is shared, so
# only the ratio of the two means something. The sources are raw-video RTP
# over UDP (25 and 30 fps) from gst-launch-1.0 senders, each sent to both
# receivers; the senders' CPU is not counted. Goal: a ratio of at most 1.3.
# Usage: bench/cpu_gstserver_peer.sh BUILD [SECONDS]   (BUILD: a Release build)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
work=$(mktemp -d)
senders=()
cleanup() {
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/none
mkdir -p "$XDG_CONFIG_HOME/tiklo"
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,depth=(string)8,width=(string)64,height=(string)48"

config=""
peer=()
for rate in 25 30; do
  tikloPort=$(free_port)
  peerPort=$(free_port)
  gst-launch-1.0 -q videotestsrc is-live=true \
    ! "video/x-raw,format=I420,width=64,height=48,framerate=$rate/1" ! rtpvrawpay \
    ! multiudpsink "clients=127.0.0.1:$tikloPort,127.0.0.1:$peerPort" >/dev/null 2>&1 &
  senders+=($!)
  config+="frame \"Feed $rate\" source='udpsrc address=127.0.0.1 port=$tikloPort caps=\"$caps\"' rtp rate=$rate"$'\n'
  peer+=(udpsrc address=127.0.0.1 "port=$peerPort" "caps=$caps" ! fakesink)
done
printf '%s' "$config" > "$XDG_CONFIG_HOME/tiklo/gstserver.conf"
"$build/platform/tiklo-regsvr" "$build/gstserver/libtiklo-gstserver.so" >/dev/null

mkdir -p "$work/run"
(cd "$work/run" && /usr/bin/time -o "$work/time-tiklo" -f "%e %U %S" \
  "$build/app/tiklo-cli" --period 1 --duration "$seconds" >/dev/null) &
tiklo=$!
/usr/bin/time -o "$work/time-peer" -f "%e %U %S" \
  timeout -s INT "$seconds" gst-launch-1.0 -q -e "${peer[@]}" >/dev/null 2>&1 || true
wait "$tiklo"

# /usr/bin/time puts a line about the exit status first when it is not 0.
tail -n 1 "$work/time-peer" > "$work/time-peer.last"
report() {  # $1: time file, $2: label
  awk -v label="$2" '{ printf "%s: %.2f s elapsed, %.2f s user, %.2f s system, %.2f %% of one core\n",
                       label, $1, $2, $3, 100 * ($2 + $3) / $1 }' "$1"
}
report "$work/time-tiklo" "tiklo-cli, two RTP sources"
report "$work/time-peer.last" "gst-launch-1.0, the same sources into fakesink"
paste "$work/time-tiklo" "$work/time-peer.last" | awk '{
  t = ($2 + $3) / $1; p = ($5 + $6) / $4
  printf "ratio tiklo-cli / gst-launch-1.0: %.2f (goal: at most 1.3)\n", (p > 0 ? t / p : 0) }'
