#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a virtual X server of its own as DISPLAY, for tests that open windows.
#
#   with_display.sh COMMAND [ARG...]
set -euo pipefail
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.2
done
[ -s "$display_file" ] || { echo "with_display: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$display_file") "$@"
