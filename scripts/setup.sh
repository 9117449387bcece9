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
source "$(dirname "$0")/packages.sh"
packages_updated=""
install_missing "${packages[@]}"
if [ $# -ge 1 ] && [ ! -x "$1/chrony/usr/sbin/chronyd" ]; then
  # Fresh package lists where root is at hand; else the lists the machine has.
  if [ -z "$packages_updated" ] && as_root true; then as_root apt-get update -qq; fi
  download=$(mktemp -d)
  if ! (cd "$download" && apt-get download -q chrony); then
    echo "chrony could not be downloaded for the time-source tests; as root," \
         "'apt-get update' may help" >&2
    rm -rf "$download"
    exit 1
  fi
  mkdir -p "$1/chrony"
  dpkg-deb -x "$download"/chrony_*.deb "$1/chrony"
  rm -rf "$download"
fi
