#!/usr/bin/env bash
# Builds the Debian package build-package/tiklo_<version>_amd64.deb: a
# Release build for the prefix /usr with Debian's hardening flags, put
# together by CPack with the dependencies dpkg-shlibdeps finds. Prints the
# package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIKLO_PACKAGE_BUILD:-build-package}
bash scripts/setup.sh
# The file-path maps dpkg-buildflags adds name this folder, which CMake would
# split at a blank; the binaries are stripped of such paths anyway.
eval "$(DEB_BUILD_MAINT_OPTIONS='hardening=+all reproducible=-fixfilepath,-fixdebugpath' \
        dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS"
if git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DTIKLO_TESTS=OFF -DTIKLO_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tiklo_*.deb
(cd "$build" && cpack -G DEB)
ls "$PWD/$build"/tiklo_*_amd64.deb
