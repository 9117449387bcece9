#!/usr/bin/env bash
# Installs the Debian packages the Windows flavour needs, only those that are
# missing: the mingw-w64 cross compiler (posix threads), Wine to run the
# tests, NSIS for the installer, GoogleTest's sources, Xvfb for the dialog's
# tests, rsvg-convert and pngquant for the icon and Wine's fonts for the screenshot.
set -euo pipefail
packages=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
          mingw-w64-tools wine wine64 nsis googletest xvfb xauth librsvg2-bin icoutils pngquant fonts-wine
          nlohmann-json3-dev)
source "$(dirname "$0")/packages.sh"
install_missing "${packages[@]}"
