#!/usr/bin/env bash
# tiklo-cli's CPU on the live-media server with two live 64x48 sources,
# against gst-launch-1.0 running the same two source descriptions into
# fakesink and beside them a bare 50 Hz loop (bench/bare_tick.cpp), side by
# side over the same seconds: the machine is shared, so
# only the ratio of the two means something. The sources are raw-video RTP
# over UDP (25 and 30 fps) from gst-launch-1.0 senders, each sent to both
# receivers; the senders' CPU is not counted. Goal: at most 1.3 x the peer
# and the bare loop together. With `reports`, each sender is an rtpbin that
# also sends its RTCP sender reports on the RTP port, so that tiklo-cli maps
# every frame to its capture time (the peer gets the reports too).
# Usage: bench/cpu_gstserver_peer.sh BUILD [SECONDS] [reports]   (BUILD: a Release build)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
reports=${3:-}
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
  clients="clients=127.0.0.1:$tikloPort,127.0.0.1:$peerPort"
  if [ "$reports" = reports ]; then
    gst-launch-1.0 -q rtpbin name=b videotestsrc is-live=true \
      ! "video/x-raw,format=I420,width=64,height=48,framerate=$rate/1" ! rtpvrawpay \
      ! b.send_rtp_sink_0 b.send_rtp_src_0 ! multiudpsink "$clients" \
      b.send_rtcp_src_0 ! multiudpsink "$clients" sync=false async=false >/dev/null 2>&1 &
  else
    gst-launch-1.0 -q videotestsrc is-live=true \
      ! "video/x-raw,format=I420,width=64,height=48,framerate=$rate/1" ! rtpvrawpay \
      ! multiudpsink "$clients" >/dev/null 2>&1 &
  fi
  senders+=($!)
  config+="frame \"Feed $rate\" source='udpsrc address=127.0.0.1 port=$tikloPort caps=\"$caps\"' rtp rate=$rate"$'\n'
  peer+=(udpsrc address=127.0.0.1 "port=$peerPort" "caps=$caps" ! fakesink)
done
printf '%s' "$config" > "$XDG_CONFIG_HOME/tiklo/gstserver.conf"
"$build/platform/tiklo-regsvr" "$build/gstserver/libtiklo-gstserver.so" >/dev/null

# Writes "elapsed user system" seconds of a command and what it waited for
# to $1, to the microsecond (getrusage; /usr/bin/time gives hundredths,
# which round away a tenth of these figures).
timed() {
  local out=$1
  shift
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write("%.6f %.6f %.6f\n" % (time.monotonic() - start, u.ru_utime, u.ru_stime))' "$out" "$@"
}

mkdir -p "$work/run"
(cd "$work/run" && timed "$work/time-tiklo" "$build/app/tiklo-cli" --period 1 --duration "$seconds") &
tiklo=$!
# The peer also pays the bare 50 Hz tick the program is built around.
timed "$work/time-bare" "$build/bench/bare_tick" "$seconds" &
bare=$!
timed "$work/time-peer.last" timeout -s INT "$seconds" gst-launch-1.0 -q -e "${peer[@]}"
wait "$tiklo" "$bare"
report() {  # $1: time file, $2: label
  awk -v label="$2" '{ printf "%s: %.2f s elapsed, %.3f s user, %.3f s system, %.3f %% of one core\n",
                       label, $1, $2, $3, 100 * ($2 + $3) / $1 }' "$1"
}
if [ "$reports" = reports ]; then
  ls "$work/run"/Latency_*.csv >/dev/null || { echo "no Latency file: no capture times" >&2; exit 1; }
fi
report "$work/time-tiklo" "tiklo-cli, two RTP sources"
report "$work/time-peer.last" "gst-launch-1.0, the same sources into fakesink"
report "$work/time-bare" "a bare 50 Hz absolute-sleep loop"
paste "$work/time-tiklo" "$work/time-peer.last" "$work/time-bare" | awk '{
  t = $2 + $3; p = $5 + $6; b = $8 + $9
  printf "ratio tiklo-cli / gst-launch-1.0: %.2f; / (gst-launch-1.0 + bare loop): %.2f (goal: at most 1.3)\n",
         (p > 0 ? t / p : 0), (p + b > 0 ? t / (p + b) : 0) }'
