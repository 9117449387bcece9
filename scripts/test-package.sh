#!/usr/bin/env bash
# The package leg of CI, as root: builds the Debian package (scripts/package.sh),
# has lintian find no error or warning in it, installs it with apt-get into a fresh Debian 12
# root made by mmdebstrap, and there runs tiklo-cli and tiklo-report, runs
# the service's own command line as an unprivileged user and stops it with
# SIGTERM, and checks the unit with systemd-analyze verify.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package.sh: needs root (mmdebstrap, chroot)" >&2
  exit 1
fi
source scripts/packages.sh
install_missing mmdebstrap lintian man-db

work=$(mktemp -d /tmp/tiklo-package.XXXXXX)
root=$work/root
mounts=(proc sys dev dev/pts)
service_pid=""
cleanup() {
  [ -z "$service_pid" ] || kill -KILL "$service_pid" 2>/dev/null || true
  local m i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=$root/${mounts[i]}
    if mountpoint -q "$m"; then umount "$m"; fi
  done
  # Never through a mount that is still there (the host's /dev).
  for m in "${mounts[@]}"; do
    if mountpoint -q "$root/$m"; then
      echo "test-package.sh: $root/$m still mounted; $work left" >&2
      return
    fi
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "test-package.sh: $*" >&2; exit 1; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

# CI runs this from its copy of the tree at a path with a blank (.ci/run).
echo "== the package, built where the tree is: $PWD (at ${SECONDS} s)"
bash scripts/package.sh
deb=$(ls "$PWD"/build-package/tiklo_*_amd64.deb)
dpkg-deb --info "$deb" | sed -n '/Depends:/p'
lintian --fail-on error,warning --info "$deb"

echo "== installed into a fresh Debian 12 root (at ${SECONDS} s)"
mmdebstrap --quiet --variant=apt bookworm "$root"
for m in "${mounts[@]}"; do mount --bind "/$m" "$root/$m"; done
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/${deb##*/}" >"$work/install.log" ||
  { tail -30 "$work/install.log"; fail "apt-get install failed"; }
echo "$(grep -c '^Setting up' "$work/install.log") packages set up"

echo "== tiklo-cli and tiklo-report, with the system-wide simulator (at ${SECONDS} s)"
in_root sh -c 'mkdir /tmp/run && cd /tmp/run && exec tiklo-cli --period 1 --check-step --duration 3 >/dev/null' ||
  fail "tiklo-cli ended with status $?"
for f in times.csv Stat_Cam_A.csv events.jsonl; do
  [ -s "$root/tmp/run/$f" ] || fail "tiklo-cli wrote no $f"
done
in_root tiklo-report /tmp/run || fail "tiklo-report ended with status $?"
[ -s "$root/tmp/run/report.html" ] || fail "tiklo-report wrote no report.html"

echo "== the service's command line, as an unprivileged user, stopped by SIGTERM (at ${SECONDS} s)"
# As systemd makes it from the unit and the settings file: a braced ${VAR}
# is one argument, a bare $VAR is split at blanks; %S and %C are the state
# and cache folders. Metrics on a port the system picks.
unit=$root/lib/systemd/system/tiklo.service
declare -A setting
while IFS='=' read -r key value; do
  setting[$key]=$value
done < <(grep -E '^[A-Z_]+=' "$root/etc/tiklo/tiklo.conf")
setting[TIKLO_METRICS]=--metrics=127.0.0.1:0
specifiers() { local text=${1//%S//var/lib}; echo "${text//%C//var/cache}"; }
environment=()
while read -r assignment; do
  environment+=("$(specifiers "$assignment")")
done < <(sed -n 's/^Environment=//p' "$unit")
folder=$(specifiers "$(sed -n 's/^WorkingDirectory=//p' "$unit")")
command=()
set -f
for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
  if [[ $word =~ ^\$([A-Z_]+)$ ]]; then
    command+=(${setting[${BASH_REMATCH[1]}]})
  else
    while [[ $word =~ \$\{([A-Z_]+)\} ]]; do
      word=${word/"${BASH_REMATCH[0]}"/"${setting[${BASH_REMATCH[1]}]}"}
    done
    command+=("$word")
  fi
done
set +f
echo "${environment[*]} ${command[*]}"
in_root sh -c 'mkdir -p "$1" /var/cache/tiklo && chown nobody:nogroup "$1" /var/cache/tiklo' sh "$folder"
chroot "$root" sh -c 'cd "$1" && shift && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME=/ PATH=/usr/bin:/bin "$@"' sh "$folder" "${environment[@]}" "${command[@]}" \
  --duration 120 >/dev/null 2>"$work/service.err" &
service_pid=$!
times=$root$folder/times.csv
for ((i = 0; i < 600; i++)); do
  [ ! -f "$times" ] || [ "$(wc -l <"$times")" -lt 2 ] || break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
[ -f "$times" ] && [ "$(wc -l <"$times")" -ge 2 ] || { cat "$work/service.err"; fail "the service wrote no row"; }
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
cat "$work/service.err"
[ "$status" -eq 0 ] || fail "the service ended with status $status after SIGTERM"
journal=$root$folder/events.jsonl
grep -q '"kind":"live-media"' "$journal" || fail "the service did not run the live-media server"
tail -1 "$journal" | grep -q '"event":"stop","reason":"signal".*"signal":"SIGTERM"' ||
  fail "the journal does not end with the stop by SIGTERM: $(tail -1 "$journal")"
[ "$(tail -c 2 "$times" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "times.csv does not end in a whole row"

echo "== the unit, by systemd-analyze verify (at ${SECONDS} s)"
report=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" tiklo.service 2>&1) &&
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
echo "package leg: passed in ${SECONDS} s"
