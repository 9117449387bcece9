#!/usr/bin/env bash
# tiklo-cli's CPU time on the simulator's default devices beside a bare 50 Hz
# absolute-sleep loop (bench/bare_tick.cpp), both at once in each round, so
# that a machine shared with other work weighs on both alike: each one's
# user + system seconds and their ratio, min/median/max of the rounds.
# SERVER: default (the simulator's built-in devices), none (no server
# registered: the program's own floor) or a simserver.conf to use.
# Usage: bench/cpu_tick.sh BUILD [SECONDS] [ROUNDS] [SERVER]   (BUILD: a
# Release build with -DTIKLO_BENCH=ON; defaults 60 s, 5 rounds, default)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
rounds=${3:-5}
server=${4:-default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/none
mkdir -p "$XDG_CONFIG_HOME/tiklo" "$work/run"
if [ "$server" != none ]; then
  [ "$server" = default ] || cp "$server" "$XDG_CONFIG_HOME/tiklo/simserver.conf"
  "$build/platform/tiklo-regsvr" "$build/simserver/libtiklo-simserver.so" >/dev/null
fi

cpu() {  # the command's user + system seconds, to the microsecond
  python3 -c 'import os, sys
null = os.open(os.devnull, os.O_WRONLY)
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
usage = os.wait4(pid, 0)[2]
print("%.4f" % (usage.ru_utime + usage.ru_stime))' "$@"
}
for _ in $(seq "$rounds"); do
  (cd "$work/run" && cpu "$build/app/tiklo-cli" --period 1 --duration "$seconds") > "$work/tiklo" &
  cpu "$build/bench/bare_tick" "$seconds" > "$work/bare"
  wait
  echo "$(cat "$work/tiklo") $(cat "$work/bare")"
done | awk '
  function stats(a, n,   i, j, t) {
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return sprintf("%.4f/%.4f/%.4f", a[1], a[int((n + 1) / 2)], a[n])
  }
  { t[NR] = $1; b[NR] = $2; r[NR] = $2 > 0 ? $1 / $2 : 0 }
  END {
    printf "tiklo-cli CPU s (min/median/max): %s\n", stats(t, NR)
    printf "bare 50 Hz loop CPU s:            %s\n", stats(b, NR)
    printf "ratio, round by round:            %s\n", stats(r, NR)
  }'
