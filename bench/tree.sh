#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Converting a whole archive with -r, against copying it: 20,000 files in nested folders (sizes
# from 100 bytes to 4 MiB, a few hundred MiB in all, a header marker every 4 KiB), converted in
# place with -j 1 and with the default number of jobs, beside `cp -r` of the same tree to the same
# disk followed by one `sync`. Prints files per second, MB/s and peak memory of each. The three
# take turns for ROUNDS rounds, and each line gives the median of its rounds (and its fastest and
# slowest), since a shared disk's speed wanders from one second to the next.
#
# A small archive (2,000 files) is measured first: there the cost of each command beyond its files
# (journals made and removed, flushes of batches) counts most.
#
#   bench/tree.sh [FILES [ROUNDS]]     (default: 2000 files, then 20000; 5 rounds)
#   KVT_BASELINE=path/to/kvtconvert bench/tree.sh ...   (also that build, in the same rounds)
#   KVT_MANIFEST=1 KVT_BASELINE=build/default/cli/kvtconvert bench/tree.sh ...
#                                       (the cost of --manifest: this build with it, against
#                                        the same build without it)
#
# Needs python3 to make the tree. Files go to $BENCH_DIR (default: a new folder under /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${1:-2000 20000}
rounds=${2:-5}

source bench/common.sh

# The tree: folders ten wide and three deep; most files small, some of a few hundred KiB, a few of
# MiBs. The bytes are slices of one pool, "MH" "GO" at every 4 KiB and no other "M".
make_tree() {  # make_tree FILES
  rm -rf "$work/master"
  python3 - "$work/master" "$1" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
piece = bytearray()
while len(piece) < 4 << 20:
    piece += b"MHGO" + bytes(b if b != 0x4D else 0x4E for b in random.randbytes(4092))
total = 0
for i in range(count):
    r = random.random()
    size = (random.randint(100, 16 << 10) if r < 0.947 else
            random.randint(16 << 10, 512 << 10) if r < 0.997 else
            random.randint(512 << 10, 4 << 20))
    folder = os.path.join(root, "d%d" % (i % 10), "e%d" % (i // 10 % 10), "f%d" % (i // 100 % 10))
    os.makedirs(folder, exist_ok=True)
    ext = (".img", ".imi", ".lay")[i % 3]
    with open(os.path.join(folder, "file%05d%s" % (i, ext)), "wb") as f:
        f.write(piece[:size])
    total += size
print("tree: %d files, %.0f MiB" % (count, total / (1 << 20)))
PY
  mib=$(du -sm "$work/master" | cut -f1)
  sync
}

# Prints one result line: NAME "SECONDS..." PEAK_KIB [BASE_SECONDS [BASELINE_SECONDS]]; the
# median of the seconds.
report() {
  awk -v name="$1" -v times="$2" -v kib="$3" -v n="$files" -v mib="$mib" -v base="${4:-}" \
      -v before="${5:-}" 'BEGIN {
    k = split(times, t, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
    m = k % 2 ? t[(k + 1) / 2] : (t[k / 2] + t[k / 2 + 1]) / 2
    printf "%-24s %6.2f s (%.2f-%.2f) %7.0f files/s %6.1f MB/s  peak %6d KiB", name, m, t[1], t[k],
           n / m, mib * 1.048576 / m, kib
    if (base != "") printf "  %.2fx cp -r + sync", m / base
    if (before != "") printf "  %.2fx baseline", m / before
    printf "\n" }'
}

# The median of "SECONDS...".
median() {
  awk -v times="$1" 'BEGIN {
    k = split(times, t, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
    print k % 2 ? t[(k + 1) / 2] : (t[k / 2] + t[k / 2 + 1]) / 2 }'
}

# timed COMMAND...: runs COMMAND, leaves SECONDS and PEAK_KIB.
timed() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/peak" "$@"
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  peak=$(cat "$work/peak")
}

measure() {  # measure FILES: the rounds over a tree of FILES files, and their report
  local files=$1
  make_tree "$files"
  declare -A times peaks
  for ((round = 0; round < rounds; round++)); do
    rm -rf "$work/copy"
    sync
    timed sh -c 'cp -r "$0/master" "$0/copy" && sync' "$work"
    times[cp]+="$seconds "
    peaks[cp]=$(( peak > ${peaks[cp]:-0} ? peak : ${peaks[cp]:-0} ))
    for jobs in 1 default; do
      for build in new ${baseline:+before}; do
        rm -rf "$work/copy"
        cp -r "$work/master" "$work/copy"
        sync
        args=(-q -r)
        [ "$jobs" = default ] || args+=(-j "$jobs")
        program=$kvtconvert
        [ "$build" = new ] || program=$baseline
        if [ "$build" = new ] && [ -n "${KVT_MANIFEST:-}" ]; then
          rm -f "$work/manifest.sha256" "$work/manifest.sha256.originals"
          args+=(--manifest="$work/manifest.sha256")
        fi
        timed "$program" "${args[@]}" "$work/copy"
        times[$build$jobs]+="$seconds "
        peaks[$build$jobs]=$(( peak > ${peaks[$build$jobs]:-0} ? peak : ${peaks[$build$jobs]:-0} ))
      done
    done
  done
  base=$(median "${times[cp]}")
  report "cp -r + sync" "${times[cp]}" "${peaks[cp]}"
  for jobs in 1 default; do
    if [ -n "$baseline" ]; then
      report "baseline -r -j $jobs" "${times[before$jobs]}" "${peaks[before$jobs]}" "$base"
    fi
    report "kvtconvert -r -j $jobs" "${times[new$jobs]}" "${peaks[new$jobs]}" "$base" \
      "${baseline:+$(median "${times[before$jobs]}")}"
  done
}

for files in $sizes; do measure "$files"; done
