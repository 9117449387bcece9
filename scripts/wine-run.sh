#!/usr/bin/env bash
# wine-run.sh BUILD COMMAND...: runs COMMAND with a Wine prefix of the build's
# own (BUILD/wineprefix, made on first use) and its Wine server started
# beforehand with all output redirected, so that no lingering server holds
# the pipes of the command (ctest would wait for it); the server is ended
# afterwards. Run inside xvfb-run for anything with a window: a server
# started without a display draws nowhere.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
fi
# A server left running (by wineboot, or one without this display) ends first.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit "$status"
