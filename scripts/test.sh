#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the default build, the sanitizer build, the 32-bit x86
# Linux build (its tests run natively, or through qemu-i386-static where the kernel cannot run
# 32-bit programs), then the Windows programs cross-built with mingw-w64. The 64-bit Windows tests,
# the table of file names under four code pages, and a smoke test of the window under a virtual X
# server, run under wine64; the 32-bit Windows build is built and linked only, since 32-bit wine
# cannot start here. Last, a minute of fuzzing the engine against the word-at-a-time model.
# Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in default sanitize linux-x86; do
  cmake --preset "$preset" -DKVT_WARNINGS_AS_ERRORS=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

for preset in windows-x64 windows-x86; do
  cmake --preset "$preset" -DKVT_WARNINGS_AS_ERRORS=ON
  cmake --build --preset "$preset" -j "$jobs"
done

# A wine prefix of this run's own, and one wine server kept up for all the tests: a server that
# each test started would outlive it and could hold ctest's output open. The prefix is made
# without wine's .NET and HTML engines, whose installers would otherwise ask on the display.
# Debian puts wine64 and wineserver beside wine's libraries; only the wine package links them
# into the PATH.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wineserver" -p
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine64" wineboot -i >/dev/null 2>&1
ctest --preset windows-x64 -j "$jobs"

JOBS=$jobs fuzz/run.sh 60
