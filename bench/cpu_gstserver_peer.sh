#!/usr/bin/env bash
# tiklo-cli's CPU on the live-media server with live RTP sources, against
# gst-launch-1.0 running the same source descriptions into fakesink and
# beside them a bare 50 Hz loop (bench/bare_tick.cpp), side by side over the
# same seconds in each round: the machine is shared, so only the ratio of
# the two means something. The sources come from gst-launch-1.0 senders,
# each sent to both receivers; the senders' CPU is not counted. KIND raw:
# raw-video RTP of 64x48, 25 and 30 fps in turn; jpeg: 1280x720 JPEG at
# 30 fps; reports: raw, each sender an rtpbin that also sends its RTCP
# sender reports on the RTP port, so that tiklo-cli maps every frame to its
# capture time (the peer gets the reports too). Goal: at most 1.3 x the peer
# and the bare loop together.
# Usage: bench/cpu_gstserver_peer.sh BUILD [SECONDS] [SOURCES] [KIND] [ROUNDS]
#   (BUILD: a Release build; defaults 60 s, 2 sources, raw, 1 round)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
sources=${3:-2}
kind=${4:-raw}
rounds=${5:-1}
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
case $kind in
  raw | reports)
    caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,depth=(string)8,width=(string)64,height=(string)48"
    ;;
  jpeg)
    caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"
    ;;
  *)
    echo "KIND is raw, jpeg or reports" >&2
    exit 2
    ;;
esac

config=""
peer=()
for i in $(seq "$sources"); do
  tikloPort=$(free_port)
  peerPort=$(free_port)
  clients="clients=127.0.0.1:$tikloPort,127.0.0.1:$peerPort"
  if [ "$kind" = jpeg ]; then
    rate=30
    encode=("video/x-raw,format=I420,width=1280,height=720,framerate=$rate/1" ! jpegenc ! rtpjpegpay)
  else
    rate=$((i % 2 ? 25 : 30))
    encode=("video/x-raw,format=I420,width=64,height=48,framerate=$rate/1" ! rtpvrawpay)
  fi
  if [ "$kind" = reports ]; then
    gst-launch-1.0 -q rtpbin name=b videotestsrc is-live=true ! "${encode[@]}" \
      ! b.send_rtp_sink_0 b.send_rtp_src_0 ! multiudpsink "$clients" \
      b.send_rtcp_src_0 ! multiudpsink "$clients" sync=false async=false >/dev/null 2>&1 &
  else
    gst-launch-1.0 -q videotestsrc is-live=true ! "${encode[@]}" \
      ! multiudpsink "$clients" >/dev/null 2>&1 &
  fi
  senders+=($!)
  config+="frame \"Feed $i\" source='udpsrc address=127.0.0.1 port=$tikloPort caps=\"$caps\"' rtp rate=$rate"$'\n'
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

report() {  # $1: time file, $2: label
  awk -v label="$2" '{ printf "%s: %.2f s elapsed, %.3f s user, %.3f s system, %.3f %% of one core\n",
                       label, $1, $2, $3, 100 * ($2 + $3) / $1 }' "$1"
}
mkdir -p "$work/run"
for round in $(seq "$rounds"); do
  (cd "$work/run" && timed "$work/time-tiklo" "$build/app/tiklo-cli" --period 1 --duration "$seconds") &
  tiklo=$!
  # The peer also pays the bare 50 Hz tick the program is built around.
  timed "$work/time-bare" "$build/bench/bare_tick" "$seconds" &
  bare=$!
  timed "$work/time-peer" timeout -s INT "$seconds" gst-launch-1.0 -q -e "${peer[@]}"
  wait "$tiklo" "$bare"
  echo "round $round:"
  report "$work/time-tiklo" "tiklo-cli, $sources $kind RTP sources"
  report "$work/time-peer" "gst-launch-1.0, the same sources into fakesink"
  report "$work/time-bare" "a bare 50 Hz absolute-sleep loop"
  paste "$work/time-tiklo" "$work/time-peer" "$work/time-bare" >> "$work/rounds"
done
awk '
  function stats(a, n,   i, j, t) {
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return sprintf("%.2f/%.2f/%.2f", a[1], a[int((n + 1) / 2)], a[n])
  }
  {
    t = $2 + $3; p = $5 + $6; b = $8 + $9
    tc[NR] = 100 * t / $1; pc[NR] = 100 * p / $4; bc[NR] = 100 * b / $7
    alone[NR] = p > 0 ? t / p : 0; both[NR] = p + b > 0 ? t / (p + b) : 0
  }
  END {
    printf "%% of one core (min/median/max of %d rounds): tiklo-cli %s, gst-launch-1.0 %s, bare loop %s\n",
           NR, stats(tc, NR), stats(pc, NR), stats(bc, NR)
    printf "ratio tiklo-cli / gst-launch-1.0: %s; / (gst-launch-1.0 + bare loop): %s (goal: at most 1.3)\n",
           stats(alone, NR), stats(both, NR)
  }' "$work/rounds"
if [ "$kind" = reports ]; then
  ls "$work/run"/Latency_*.csv >/dev/null || { echo "no Latency file: no capture times" >&2; exit 1; }
fi
