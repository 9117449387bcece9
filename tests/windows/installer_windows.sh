#!/usr/bin/env bash
# installer_windows.sh BUILD MAKENSIS NSI: the installer as a user meets it,
# in a fresh Wine prefix of its own: a file it cannot write fails it;
# installed silently; an older version (its files differ) refused over it,
# then installed with /ALLOWDOWNGRADE; the installed tiklo-cli.exe run from
# another folder (a device named in UTF-8 gives its file name on disk); the
# registry's quiet uninstall command refused while tiklo-cli.exe runs;
# Tiklo.exe started through its Start-menu shortcut writing to
# Documents\Tiklo, installing over it refused while it runs; the build's
# version installed over the older one (every file replaced) and uninstalled
# by the registry's command, which returns when all is gone. Files, class
# registration, Add/Remove entry and Start-menu entry checked at each step.
# Needs a display (xvfb-run).
set -euo pipefail
build=$(cd "$1" && pwd)
makensis=$2
nsi=$3
setup=$(ls "$build"/Tiklo-*-setup.exe)
version=${setup##*/Tiklo-}
version=${version%-setup.exe}
older=$((${version%%.*} - 1)).0.0.0  # below the build's, whatever its last parts

work=$(mktemp -d)
# A new prefix links the user's Documents to $HOME: one of the test's own.
mkdir "$work/home"
export HOME=$work/home WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
makensis_pid=
cleanup() {
  [ -z "$makensis_pid" ] || kill "$makensis_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check WHAT COMMAND...: one line per check
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# An older version's installer whose every file differs from the build's (a
# marker appended, which Windows ignores): the upgrade must replace them all.
# Built while the prefix is made.
programs=(app/win32/Tiklo.exe app/tiklo-cli.exe simserver/tiklo-simserver.dll installer/tiklo-uninstall.exe)
for program in "${programs[@]}"; do
  mkdir -p "$work/older/${program%/*}"
  { cat "$build/$program"; echo "older build"; } >"$work/older/$program"
done
"$makensis" -V1 "-XTarget amd64-unicode" -DVERSION="$older" \
  -DTIKLO_EXE="$work/older/${programs[0]}" -DTIKLO_CLI_EXE="$work/older/${programs[1]}" \
  -DSIMSERVER_DLL="$work/older/${programs[2]}" -DUNINSTALL_EXE="$work/older/${programs[3]}" \
  -DICON="$build/app/win32/tiklo.ico" -DOUTFILE="$work/older-setup.exe" "$nsi" \
  >"$work/makensis.log" 2>&1 &
makensis_pid=$!

wineboot --init </dev/null >/dev/null 2>&1
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Tiklo"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Tiklo"
win_dir='C:\Program Files\Tiklo'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tiklo'
class_key='HKLM\Software\Classes\CLSID\{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}\InprocServer32'
user=$(wine cmd /c 'echo %USERNAME%' </dev/null 2>/dev/null | tr -d '\r')
documents="$drive/users/$user/Documents/Tiklo"

status() {  # status COMMAND...: the exit status, output to the log
  local s=0
  "$@" </dev/null >>"$work/wine.log" 2>&1 || s=$?
  echo "$s"
}
reg_value() {  # reg_value KEY NAME: the value's data, or nothing; (Default) too
  local which=(/v "$2")
  [ "$2" = '(Default)' ] && which=(/ve)
  wine reg query "$1" "${which[@]}" </dev/null 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
installed_from() {  # installed_from FOLDER: the programs as there, the uninstaller, nothing else
  local program
  for program in "${programs[@]}"; do cmp -s "$dir/${program##*/}" "$1/$program" || return 1; done
  [ "$(cd "$dir" && LC_ALL=C ls | tr '\n' ' ')" = \
    "Tiklo.exe Uninstall.exe tiklo-cli.exe tiklo-simserver.dll tiklo-uninstall.exe " ]
}
registered() {
  [ "$(reg_value "$class_key" '(Default)')" = "$win_dir\\tiklo-simserver.dll" ] &&
    [ "$(reg_value "$class_key" ThreadingModel)" = Both ]
}
listed_as() { [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$1" ]; }
differ() { ! cmp -s "$1" "$2"; }
sized() {  # EstimatedSize: the folder's bytes in KiB
  local kib
  kib=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print int(s / 1024) }')
  [ "$(reg_value "$uninstall_key" EstimatedSize)" = "$(printf '0x%x' "$kib")" ]
}
quiet_uninstall() {  # the registry's quiet uninstall command run by cmd as stored: its status
  printf '%s\r\nexit %%ERRORLEVEL%%\r\n' "$(reg_value "$uninstall_key" QuietUninstallString)" \
    >"$work/uninstall.bat"
  status wine cmd /c "$(winepath -w "$work/uninstall.bat")"
}
in_menu() { [ -f "$menu/Tiklo.lnk" ] && [ -f "$menu/Uninstall Tiklo.lnk" ]; }
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.2 s
  local i
  for ((i = 0; i < $1 * 5; i++)); do "${@:2}" && return 0; sleep 0.2; done
  "${@:2}"
}
has_rows() { [ -f "$1" ] && [ "$(grep -c $'\r$' "$1")" -ge "$2" ]; }
tiklo_ended() { ! wine tasklist </dev/null 2>/dev/null | grep -qi '^Tiklo\.exe'; }
whole_lines() { [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' ')" = 0d0a ]; }

# A file that cannot be written (a folder in its place) fails the install.
mkdir -p "$drive/Blocked/tiklo-uninstall.exe"
s=$(status wine "$setup" /S "/D=C:\\Blocked")
check "silent install with a file not written exits 4 (exit status $s)" [ "$s" = 4 ]
check "  not listed" [ -z "$(reg_value "$uninstall_key" DisplayVersion)" ]

# 1. A silent install into the fresh prefix.
s=$(status wine "$setup" /S)
check "silent install exits 0 (exit status $s)" [ "$s" = 0 ]
check "installed files" installed_from "$build"
check "simulator registered (ThreadingModel Both)" registered
check "Add/Remove entry $version" listed_as "$version"
check "  its EstimatedSize the folder's" sized
check "Start-menu entries" in_menu

# An older version: refused over a newer one unless asked for.
wait "$makensis_pid" || { cat "$work/makensis.log"; exit 1; }
makensis_pid=
s=$(status wine "$work/older-setup.exe" /S)
check "silent downgrade exits 3 (exit status $s)" [ "$s" = 3 ]
check "  files unchanged" installed_from "$build"
check "  Add/Remove entry still $version" listed_as "$version"
s=$(status wine "$work/older-setup.exe" /S /ALLOWDOWNGRADE)
check "silent downgrade with /ALLOWDOWNGRADE exits 0 (exit status $s)" [ "$s" = 0 ]
check "  the older files" installed_from "$work/older"
check "  Add/Remove entry $older" listed_as "$older"
cp "$dir/Uninstall.exe" "$work/older/Uninstall.exe"

# 2. The installed tiklo-cli.exe, run from another folder, finds the
# registered simulator; a device named in UTF-8 keeps its name on disk.
mkdir -p "$drive/users/$user/AppData/Roaming/tiklo" "$work/run"
printf 'frame "Kamera S\xc3\xbcd" rate=25\n' >"$drive/users/$user/AppData/Roaming/tiklo/simserver.conf"
(cd "$work/run" && wine "$win_dir\\tiklo-cli.exe" --period 1 --duration 3 \
  </dev/null >out.txt 2>err.txt) && cli=0 || cli=$?
check "tiklo-cli.exe from another folder exits 0" [ "$cli" = 0 ]
check "its times.csv names the device" grep -q "^GetTickCount;.* Kamera S$(printf '\xc3\xbc')d;#;"$'\r$' "$work/run/times.csv"
check "Stat file named in UTF-8" [ -f "$work/run/Stat_Kamera_S$(printf '\xc3\xbc')d.csv" ]
check "status text names the device in UTF-8" grep -q "Kamera S$(printf '\xc3\xbc')d" "$work/run/out.txt"
rm -f "$drive/users/$user/AppData/Roaming/tiklo/simserver.conf"

# Ctrl+C in its console (a pseudo-terminal) ends it cleanly, every file whole.
# Wine draws the console with escape sequences: the rows are awaited in the file.
mkdir -p "$work/stop"
# Its status is written by the shell inside the console, as wine gave it.
coproc CLI { cd "$work/stop" && SHELL=/bin/bash exec script -qfc "wine '$win_dir\\tiklo-cli.exe' --period 1; echo \$? >status.txt" /dev/null; }
cli_pid=$CLI_PID
exec {console}<&"${CLI[0]}"  # a copy: a background job gets no coprocess descriptors
cat <&"$console" >"$work/stop/console.out" &
check "tiklo-cli.exe in a console writes rows" wait_for 60 has_rows "$work/stop/times.csv" 3
# Meanwhile the registry's quiet uninstall, as deployment tools run it, fails
# and changes nothing.
s=$(quiet_uninstall)
check "quiet uninstall while tiklo-cli.exe runs exits 2 (exit status $s)" [ "$s" = 2 ]
check "  files kept" installed_from "$work/older"
check "  still registered" registered
check "  still listed" listed_as "$older"
check "  Start-menu entries kept" in_menu
printf '\003' >&"${CLI[1]}"
wait "$cli_pid" || true
cli=$(cat "$work/stop/status.txt" 2>/dev/null || echo none)
check "Ctrl+C ends it with exit status 0 (exit status $cli)" [ "$cli" = 0 ]
check "  times.csv ends with a whole line" whole_lines "$work/stop/times.csv"
check "  Stat file ends with a whole line" whole_lines "$work/stop/Stat_Cam_A.csv"

# 3. Tiklo.exe through its shortcut: log files in Documents\Tiklo.
wine start "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tiklo\\Tiklo.lnk" \
  </dev/null >>"$work/wine.log" 2>&1 || true
check "the shortcut's Tiklo.exe logs in Documents\\Tiklo" wait_for 60 has_rows "$documents/times.csv" 1
check "nothing written to the installation folder" [ ! -e "$dir/times.csv" ]

# 4. While it runs, installing over it changes nothing.
s=$(status wine "$setup" /S)
check "silent upgrade while running exits 2 (exit status $s)" [ "$s" = 2 ]
check "  files unchanged" installed_from "$work/older"
check "  Add/Remove entry still $older" listed_as "$older"

# Closed as a user closes it (WM_CLOSE), its files complete.
wine taskkill /im Tiklo.exe </dev/null >>"$work/wine.log" 2>&1 || true
check "Tiklo.exe ends on close" wait_for 30 tiklo_ended
check "  times.csv ends with a whole line" whole_lines "$documents/times.csv"

# 5. The upgrade: every file replaced, none left.
s=$(status wine "$setup" /S)
check "silent upgrade exits 0 (exit status $s)" [ "$s" = 0 ]
check "  every file the build's" installed_from "$build"
check "  the uninstaller replaced" differ "$dir/Uninstall.exe" "$work/older/Uninstall.exe"
check "  registered" registered
check "  Add/Remove entry $version" listed_as "$version"
check "  Start-menu entries" in_menu

# 6. The registry's quiet uninstall, as deployment tools run it: when it
# returns, all is gone but what is the user's.
settings_key='HKCU\Software\Brenmark\Tiklo\Main'
wine reg add "$settings_key" /v PeriodSec /t REG_DWORD /d 60 /f </dev/null >>"$work/wine.log" 2>&1
s=$(quiet_uninstall)
check "quiet uninstall exits 0 (exit status $s)" [ "$s" = 0 ]
check "  installation folder removed" [ ! -e "$dir" ]
check "  class unregistered" [ -z "$(reg_value "$class_key" ThreadingModel)" ]
check "  Add/Remove entry removed" [ -z "$(reg_value "$uninstall_key" DisplayVersion)" ]
check "  Start-menu folder removed" [ ! -e "$menu" ]
check "  the user's log files stay" [ -f "$documents/times.csv" ]
check "  the user's settings stay" [ "$(reg_value "$settings_key" PeriodSec)" = 0x3c ]

if ((failures)); then
  echo "--- Wine's output:"
  cat "$work/wine.log"
  # The console as drawn, escape sequences taken out.
  echo "--- tiklo-cli.exe's console (Ctrl+C):"
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b\][^\a]*\a//g' "$work/stop/console.out" | tr -d '\r' | grep -v '^$' | tail -20
  exit 1
fi
