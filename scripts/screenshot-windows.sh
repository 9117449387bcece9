#!/usr/bin/env bash
# Renders the Windows window under Wine to docs/tiklo-windows.png: builds the
# Windows flavour (build-windows/), registers the simulator with regsvr32 in a
# scratch Wine prefix, runs Tiklo.exe in a Wine desktop under Xvfb with rows
# every second, and takes the desktop's picture once a few rows are shown.
# Wine draws the caption buttons with its Marlett font (Debian's fonts-wine),
# copied into the prefix's Fonts folder: found nowhere else, the buttons
# come out as the letters "0 1 r".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/build-windows.sh >/dev/null
build=$root/build-windows
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build" "$scratch/out" docs
cat >"$scratch/shoot.sh" <<'INNER'
set -euo pipefail
build=$1 picture=$2
cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
wine regsvr32 /s "$(winepath -w "$build/simserver/tiklo-simserver.dll")" </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Brenmark\Tiklo\Main' /v PeriodSec /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1
wine explorer /desktop=tiklo,506x212 "$(winepath -w "$build/app/win32/Tiklo.exe")" </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do
  [ -f times.csv ] && [ "$(wc -l <times.csv)" -ge 4 ] && break
  sleep 0.2
done
/usr/bin/import -window root "$picture"
INNER
(cd "$scratch/out" && xvfb-run -a -s "-screen 0 506x212x24" \
  bash "$root/scripts/wine-run.sh" "$scratch/build" bash "$scratch/shoot.sh" "$build" \
  "$root/docs/tiklo-windows.png")
echo "wrote docs/tiklo-windows.png"
