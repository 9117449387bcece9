#!/usr/bin/env bash
# Installs the Debian packages Tiklo needs, only those that are missing.
# With a build folder as argument, also unpacks chronyd into BUILD/chrony for
# the time-source tests: from the Debian package, without installing it
# (installing chrony would replace the machine's own time service).
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libwxgtk3.2-dev xvfb xauth imagemagick librsvg2-bin x11-utils
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
          gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
          gstreamer1.0-tools
          libgstrtspserver-1.0-dev
          libjs-dygraphs chromium prometheus prometheus-cpp-dev python3-pandas curl
          clang libclang-rt-14-dev nlohmann-json3-dev
          pandoc man-db dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
updated=""
if ((${#missing[@]})); then
  $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ $# -ge 1 ] && [ ! -x "$1/chrony/usr/sbin/chronyd" ]; then
  [ -n "$updated" ] || $sudo apt-get update -qq
  download=$(mktemp -d)
  (cd "$download" && apt-get download -q chrony)
  mkdir -p "$1/chrony"
  dpkg-deb -x "$download"/chrony_*.deb "$1/chrony"
  rm -rf "$download"
fi
