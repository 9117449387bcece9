#!/usr/bin/env bash
# console_windows.sh TIKLO_CLI_EXE SIMSERVER_DLL: tiklo-cli.exe's status text
# names devices in their own characters both on a console (a pseudo-terminal
# gives Wine one; it draws the screen with escape sequences, taken out here)
# and redirected to a file (UTF-8 bytes). Runs in the build's Wine prefix
# (scripts/wine-run.sh) and holds the registry while the simulator is registered.
set -euo pipefail
cli=$(winepath -w "$1")
dll=$(winepath -w "$2")
work=$(mktemp -d)
cleanup() {
  wine regsvr32 /s /u "$dll" </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/appdata/tiklo" "$work/console" "$work/file"
printf 'frame "Kamera S\xc3\xbcd" rate=25\nframe "\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9 1" rate=25\n' \
  >"$work/appdata/tiklo/simserver.conf"
wine regsvr32 /s "$dll" </dev/null >/dev/null 2>&1
# The simulator reads its devices from %APPDATA%, which Wine sets itself.
printf 'set APPDATA=%s\r\n"%s" --period 1 --duration 1\r\nexit %%ERRORLEVEL%%\r\n' \
  "$(winepath -w "$work/appdata")" "$cli" >"$work/run.bat"
run="wine cmd /c '$(winepath -w "$work/run.bat")'"

failures=0
check() {  # check WHAT FILE: the file names both devices right, never garbled
  local text
  text=$(sed -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$2")
  if grep -q "^1: [0-9]*  [0-9:.]*  Kamera S"$'\xc3\xbc'"d"$'\r' <<<"$text" &&
    grep -q "^2: [0-9]*  [0-9:.]*  "$'\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9'" 1"$'\r' <<<"$text" &&
    ! grep -q $'\xc3\x83' <<<"$text"; then
    echo "ok   $1"
  else
    echo "FAIL $1:"
    cat -v "$2"
    failures=$((failures + 1))
  fi
}

(cd "$work/console" && script -qec "$run" console.out </dev/null >/dev/null)
check "status text on a console" "$work/console/console.out"
(cd "$work/file" && eval "$run" </dev/null >out.txt 2>err.txt)
check "status text redirected to a file" "$work/file/out.txt"
exit $((failures > 0))
