#!/usr/bin/env bash
# setup_as_user.sh PACKAGES_SH: the set-up's package step for a user who is
# not root and may not use sudo without a password (as root: run as
# nobody). With every package present it asks nothing of anyone and says
# nothing; with some missing it names them, says that root is needed and
# how to install them, and fails. Skipped (77) where sudo is allowed
# without a password: the step would then install.
set -euo pipefail
step=$(cat "$1")
as_user() {  # as_user COMMANDS: in bash, as a user who is not root
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "$1"
  else
    bash -c "$1"
  fi
}
if as_user 'command -v sudo >/dev/null && sudo -n true 2>/dev/null'; then exit 77; fi
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

s=0
out=$(as_user "set -euo pipefail; $step"$'\n'"install_missing bash coreutils" 2>&1) || s=$?
check "all present: exit status 0 (was $s)" [ "$s" = 0 ]
check "all present: nothing said" [ -z "$out" ]

s=0
out=$(as_user "set -euo pipefail; $step"$'\n'"install_missing bash tiklo-none-a tiklo-none-b" 2>&1) || s=$?
user=$(as_user 'id -un')
check "missing: exit status 1 (was $s)" [ "$s" = 1 ]
expected="Installing Debian packages needs root, and $user is not root here
(no sudo allowed without a password). Missing:
  tiklo-none-a tiklo-none-b
Install them as root, then run this again:
  sudo apt-get install --no-install-recommends tiklo-none-a tiklo-none-b"
check "missing: said, with the command" [ "$out" = "$expected" ]
((failures == 0)) || { echo "--- said:"; echo "$out"; exit 1; }
