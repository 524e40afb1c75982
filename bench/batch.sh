#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cost per file of one command that names many files, against a baseline that only reads them.
# The once-per-file guard must keep the cost per file flat as the number of names grows.
#
#   bench/batch.sh [SMALL] [LARGE]      (defaults: 1000 and 100000 files)
#
# The files (16 bytes each, a header marker cut short so nothing but the checksum changes) go to
# $BENCH_DIR (default: a new folder under /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
small=${1:-1000}
large=${2:-100000}

source bench/common.sh

seconds() { date +%s.%N; }

# One command over COUNT files of their own folder; prints the seconds per file of kvtconvert and
# of sha1sum reading the same files.
measure() {  # measure COUNT
  local dir="$work/$1"
  mkdir -p "$dir"
  (cd "$dir" && seq -f '%06g.img' 1 "$1" | xargs -n 10000 sh -c 'for f; do printf "MHGO0123456789ab" >"$f"; done' _)
  local names
  mapfile -t names < <(cd "$dir" && seq -f '%06g.img' 1 "$1")
  local t0 t1 t2
  t0=$(seconds)
  (cd "$dir" && sha1sum -- "${names[@]}" >/dev/null)
  t1=$(seconds)
  (cd "$dir" && "$kvtconvert" -q -- "${names[@]}")
  t2=$(seconds)
  awk -v n="$1" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
    printf "%7d files: kvtconvert %6.1f us/file, sha1sum %5.1f us/file, ratio %.2f\n",
           n, (c - b) * 1e6 / n, (b - a) * 1e6 / n, (c - b) / (b - a) }'
  rm -rf "$dir"
}

measure "$small"
measure "$large"
