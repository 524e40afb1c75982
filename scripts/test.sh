#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test, suite by suite:
#   default      the optimised Linux build: engine, command line (its processes and bash
#                completion included), the Qt window (offscreen), the hostile-folder and mount
#                tests (as root) and the conversion past 4 GiB
#   sanitize     the same under the address and undefined-behaviour sanitizers, without the tests
#                labelled slow
#   linux-x86    engine and command line as 32-bit x86 code, run natively or through qemu-i386
#   windows-x64  the Windows programs cross-built with mingw-w64, their tests under wine64, the
#                window driven on a virtual X server, the file names under four code pages
#   windows-x86  the same for the 32-bit programs of the release .zip, under 32-bit wine
#                (scripts/setup-wine32.sh, called by install-deps.sh, runs Debian's wine32 under
#                qemu-i386 where the machine cannot run 32-bit code)
#   fuzz         a minute of fuzzing the engine against the word-at-a-time model (fuzz/run.sh)
# Warnings are errors. A suite that fails does not stop the others; the last line is the verdict:
# each suite with the number of its tests that passed, then "N passed, M failed" over them all
# (exit status 1 when anything failed).
#
#   scripts/test.sh [SUITE...]      (default: every suite, in the order above)
#
# JOBS sets how many compilers and tests run at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

all_suites=(default sanitize linux-x86 windows-x64 windows-x86 fuzz)
chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${all_suites[@]}")
for suite in "${chosen[@]}"; do
  if [[ " ${all_suites[*]} " != *" $suite "* ]]; then
    echo "test.sh: unknown suite $suite (${all_suites[*]})" >&2
    exit 2
  fi
done
wanted() { [[ " ${chosen[*]} " == *" $1 "* ]]; }

jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
verdicts=() passed=0 failed=0
# Counts a suite's tests from its output, ctest's line "N% tests passed, F tests failed out of T".
# A suite without that line (its build failed) or whose ctest failed otherwise counts one failure.
tally() {
  local suite=$1 status=$2 line ok=0 bad=1
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$suite" |
    tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    bad=${BASH_REMATCH[1]}
    ok=$((BASH_REMATCH[2] - bad))
    if [ "$status" != 0 ] && [ "$bad" = 0 ]; then bad=1; fi
  fi
  passed=$((passed + ok)) failed=$((failed + bad))
  if [ "$bad" = 0 ]; then verdicts+=("$suite $ok"); else verdicts+=("$suite FAILED $bad"); fi
}
build_preset() {
  cmake --preset "$1" -DKVT_WARNINGS_AS_ERRORS=ON && cmake --build --preset "$1" -j "$jobs"
}

for preset in default sanitize linux-x86; do
  wanted "$preset" || continue
  status=0
  { build_preset "$preset" && ctest --preset "$preset" -j "$jobs"; } 2>&1 | tee "$logs/$preset" ||
    status=$?
  tally "$preset" "$status"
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
run_wine_tests() {
  local preset=$1 wine=$2 display_file status=0
  wineserver=$3
  build_preset "$preset" || return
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
  ) || status=$?
  stop_wine
  return "$status"
}

# Debian puts wine64 and wineserver beside wine's libraries; only the wine package links them
# into the PATH. Each suite runs in a subshell of its own (its output goes to the verdict's log
# too), which stops its wine and X server however it ends.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wine32=${KVT_WINE32_DIR:-/var/cache/kvtconvert-wine32}/bin
for suite in "windows-x64 $wine64 $(dirname "$wine64")/wineserver" \
  "windows-x86 $wine32/wine $wine32/wineserver"; do
  read -r preset wine server <<<"$suite"
  wanted "$preset" || continue
  status=0
  (
    trap stop_wine EXIT
    run_wine_tests "$preset" "$wine" "$server"
  ) 2>&1 | tee "$logs/$preset" || status=$?
  tally "$preset" "$status"
done

if wanted fuzz; then
  # One run, which passes when it found nothing.
  if JOBS=$jobs fuzz/run.sh 60; then
    passed=$((passed + 1)) verdicts+=("fuzz 1")
  else
    failed=$((failed + 1)) verdicts+=("fuzz FAILED 1")
  fi
fi

verdict=$(printf '%s, ' "${verdicts[@]}")
echo "test.sh: ${verdict%, }: $passed passed, $failed failed"
[ "$failed" = 0 ]
