#!/usr/bin/env bash
# tiklo-cli's CPU time on the simulator's default devices beside a bare 50 Hz
# absolute-sleep loop (bench/bare_tick.cpp), run in turn, A B A B ...: each
# one's user + system seconds and their ratio, min/median/max of the rounds.
# Usage: bench/cpu_tick.sh BUILD [SECONDS] [ROUNDS]   (BUILD: a Release build
# with -DTIKLO_BENCH=ON; defaults 60 s, 5 rounds)
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-60}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/none
mkdir -p "$XDG_CONFIG_HOME" "$work/run"
"$build/platform/tiklo-regsvr" "$build/simserver/libtiklo-simserver.so" >/dev/null

cpu() {  # the command's user + system seconds, to the microsecond
  python3 -c 'import os, sys
null = os.open(os.devnull, os.O_WRONLY)
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
usage = os.wait4(pid, 0)[2]
print("%.4f" % (usage.ru_utime + usage.ru_stime))' "$@"
}
for _ in $(seq "$rounds"); do
  tiklo=$(cd "$work/run" && cpu "$build/app/tiklo-cli" --period 1 --duration "$seconds")
  bare=$(cpu "$build/bench/bare_tick" "$seconds")
  echo "$tiklo $bare"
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
