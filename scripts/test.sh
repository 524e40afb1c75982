#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the default build, the sanitizer build, the 32-bit x86
# Linux build (its tests run natively, or through qemu-i386 where the kernel cannot run 32-bit
# programs), then the Windows programs cross-built with mingw-w64. The 64-bit Windows tests run
# under wine64, then the 32-bit ones under 32-bit wine (scripts/setup-wine32.sh, called by
# install-deps.sh, runs Debian's wine32 under qemu-i386 where the machine cannot run 32-bit code):
# among them the table of file names under four code pages and the window driven under a virtual
# X server. Last, a minute of fuzzing the engine against the word-at-a-time model.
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

# Runs a Windows preset's tests under the given wine loader and server, with a prefix of their
# own and one wine server kept up for all of them, all on one virtual X server:
# - The prefix is made first, and all its processes waited for: wine's desktop process keeps the
#   display it started with, so one started without a display would leave the window tests
#   without windows. It is made without wine's .NET and HTML engines, whose installers would
#   otherwise ask on the display.
# - The server and the prefix's services are started before ctest, their output going nowhere: a
#   service that the first test started would hold ctest's output open after the tests end, and
#   ctest would wait for it until the test timed out.
wine_prefix= xvfb_pid= wineserver=
stop_wine() {
  if [ -n "$wineserver" ]; then WINEPREFIX=$wine_prefix "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$wine_prefix" ]; then rm -rf "$wine_prefix"; fi
  wine_prefix= xvfb_pid= wineserver=
}
trap stop_wine EXIT
run_wine_tests() {
  local preset=$1 wine=$2 display_file
  wineserver=$3
  wine_prefix=$(mktemp -d)
  display_file=$wine_prefix.display
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.2
  done
  [ -s "$display_file" ] || { echo "test.sh: Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(head -n 1 "$display_file")
  rm -f "$display_file"
  (
    export WINEPREFIX=$wine_prefix WINEDEBUG=-all DISPLAY
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i </dev/null >/dev/null 2>&1
    "$wineserver" -w
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ctest --preset "$preset" -j "$jobs"
  )
  stop_wine
}

# Debian puts wine64 and wineserver beside wine's libraries; only the wine package links them
# into the PATH.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
run_wine_tests windows-x64 "$wine64" "$(dirname "$wine64")/wineserver"
wine32=${KVT_WINE32_DIR:-/var/cache/kvtconvert-wine32}/bin
run_wine_tests windows-x86 "$wine32/wine" "$wine32/wineserver"

JOBS=$jobs fuzz/run.sh 60
