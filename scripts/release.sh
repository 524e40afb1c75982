#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release build: the Debian packages (preset default: kvtconvert, the command line, and
# kvtconvert-gui, the window) and the 32-bit Windows .zip (preset windows-x86), put together in one
# folder with SHA256SUMS, the checksums a user checks them by.
#
#   scripts/release.sh [--no-tests] [FOLDER]     (FOLDER: build/release by default)
#
# Builds in the presets' own folders, so that what scripts/test.sh built is used again;
# --no-tests leaves out the tests and the benchmark, for a build that makes only the packages.
# The packages are reproducible: every time in them is SOURCE_DATE_EPOCH, taken from the
# environment when set there, else the time of the last commit, else (sources outside git) the time
# CHANGELOG.md was last changed.
set -euo pipefail
cd "$(dirname "$0")/.."

options=(-DKVT_WARNINGS_AS_ERRORS=ON)
if [ "${1:-}" = --no-tests ]; then
  options+=(-DKVT_BUILD_TESTS=OFF -DKVT_BUILD_BENCH=OFF)
  shift
fi
out=${1:-build/release}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CHANGELOG.md)
fi
export SOURCE_DATE_EPOCH
# The archives record the permissions of the files the packaging makes (the members of the .deb
# among them): they are made with the usual ones, whatever the caller's umask.
umask 022

jobs=${JOBS:-$(nproc)}  # JOBS: how many compilers at once
rm -rf "$out"
mkdir -p "$out"
for preset in default:deb windows-x86:zip; do
  kind=${preset#*:}
  preset=${preset%:*}
  # The Debian packages are built with Debian's hardening flags (dpkg-buildflags).
  hardening=()
  [ "$kind" = deb ] && hardening=(-DKVT_DEBIAN_BUILDFLAGS=ON)
  cmake --preset "$preset" "${options[@]}" "${hardening[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/packages"
  (cd "build/$preset" && cpack >/dev/null)
  cp build/"$preset"/packages/kvtconvert*."$kind" "$out"/
done
(cd "$out" && sha256sum kvtconvert* >SHA256SUMS)
echo "== $out"
(cd "$out" && ls -l && cat SHA256SUMS)
