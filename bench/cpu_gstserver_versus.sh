#!/usr/bin/env bash
# Two builds' tiklo-cli on the live-media server (two raw-video RTP sources
# of 64x48, 25 and 30 fps, from gst-launch-1.0 senders not counted) and
# gst-launch-1.0 of the same two descriptions into fakesink, all three side
# by side on the same streams over the same seconds: a change's cost against
# the code before it, and both against the peer. CPU time (user + system)
# from each process's rusage, in ms: /usr/bin/time's 10 ms would round away
# what a change saves.
# Usage: bench/cpu_gstserver_versus.sh BEFORE AFTER [SECONDS]   (Release builds)
set -euo pipefail
before=$(realpath "$1")
after=$(realpath "$2")
seconds=${3:-60}
work=$(mktemp -d)
senders=()
cleanup() {
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:0,depth=(string)8,width=(string)64,height=(string)48"

declare -A config
peer=()
for rate in 25 30; do
  declare -A port
  for side in before after peer; do port[$side]=$(free_port); done
  gst-launch-1.0 -q videotestsrc is-live=true \
    ! "video/x-raw,format=I420,width=64,height=48,framerate=$rate/1" ! rtpvrawpay \
    ! multiudpsink "clients=127.0.0.1:${port[before]},127.0.0.1:${port[after]},127.0.0.1:${port[peer]}" \
    >/dev/null 2>&1 &
  senders+=($!)
  for side in before after; do
    config[$side]+="frame \"Feed $rate\" source='udpsrc address=127.0.0.1 port=${port[$side]} caps=\"$caps\"' rtp rate=$rate"$'\n'
  done
  peer+=(udpsrc address=127.0.0.1 "port=${port[peer]}" "caps=$caps" ! fakesink)
done
for side in before after; do
  build=$before
  [ "$side" = after ] && build=$after
  mkdir -p "$work/$side/config/tiklo" "$work/$side/run"
  printf '%s' "${config[$side]}" > "$work/$side/config/tiklo/gstserver.conf"
  XDG_CONFIG_HOME=$work/$side/config XDG_CONFIG_DIRS=$work/none \
    "$build/platform/tiklo-regsvr" "$build/gstserver/libtiklo-gstserver.so" >/dev/null
done

python3 - "$work" "$before" "$after" "$seconds" "${peer[@]}" <<'PY'
import os, signal, subprocess, sys, time
work, before, after, seconds = sys.argv[1:5]
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
runs = {}
for side, build in (("before", before), ("after", after)):
    env = dict(os.environ, XDG_CONFIG_HOME=f"{work}/{side}/config", XDG_CONFIG_DIRS=f"{work}/none")
    runs[side] = subprocess.Popen(
        [f"{build}/app/tiklo-cli", "--period", "1", "--duration", seconds],
        cwd=f"{work}/{side}/run", env=env, **quiet)
runs["peer"] = subprocess.Popen(["gst-launch-1.0", "-q", "-e"] + sys.argv[5:], **quiet)
time.sleep(int(seconds))
runs["peer"].send_signal(signal.SIGINT)
ms = {}
for name, run in runs.items():
    usage = os.wait4(run.pid, 0)[2]
    ms[name] = 1000 * (usage.ru_utime + usage.ru_stime)
print(f"tiklo-cli before {ms['before']:.1f} ms, after {ms['after']:.1f} ms, "
      f"gst-launch-1.0 {ms['peer']:.1f} ms of CPU; after / before {ms['after'] / ms['before']:.3f}, "
      f"before / peer {ms['before'] / ms['peer']:.2f}, after / peer {ms['after'] / ms['peer']:.2f}")
PY
