#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Converting a whole archive with -r, against the limit and against copying it. Trees of 2,000,
# 20,000 and 100,000 files in nested folders (sizes from 100 bytes to 4 MiB, about 29 KiB a file
# on average, a header marker every 4 KiB) are converted in place by kvtconvert with -j 1, 2, 4
# and the default number of jobs, and by the limit (bench/limit.cc) with as many threads in its
# two forms: "unsafe" (each file read once, its blocks and checksum word written, one flush) and
# "safe" (the least an all-or-nothing converter must do: the originals of what changes written
# to a side file and flushed with its folder before the rewrite, the rewrite flushed, the side
# file removed and its folder flushed). Beside them, `cp -r` of the same tree to the same disk
# followed by one `sync`. Every case is printed as its time (the median of ROUNDS rounds, taken
# in turn, since a shared disk's speed wanders from one second to the next), its ratio to the
# unsafe and the safe limit with the same jobs and to the copy, and its peak memory. In the first
# round every converted tree is compared with one converted by kvtconvert -j 1: the limit must
# give the same bytes.
#
#   bench/tree.sh [SIZES [ROUNDS [JOBS]]]  (defaults: "2000 20000 100000", 5 rounds,
#                                           "1 2 4 default")
#   KVT_BASELINE=path/to/kvtconvert bench/tree.sh ...   (also that build, in the same rounds, with
#                                           this build's ratio to it)
#   KVT_MANIFEST=1 KVT_BASELINE=build/default/cli/kvtconvert bench/tree.sh ...
#                                          (the cost of --manifest: this build with it, against
#                                           the same build without it)
#
# Needs python3 to make the trees. Files go to $BENCH_DIR (default: a new folder under /tmp),
# whose disk decides the figures: its mount is printed first.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${1:-2000 20000 100000}
rounds=${2:-5}
job_counts=${3:-1 2 4 default}

source bench/common.sh
cmake --build --preset default -j "$(nproc)" --target bench_limit >/dev/null
limit=$PWD/build/default/bench/bench_limit
default_jobs=$(nproc)
echo "disk: $(findmnt -no SOURCE,FSTYPE,OPTIONS -T "$work" | head -1); $(nproc) cores"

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
    with open(os.path.join(folder, "file%06d%s" % (i, ext)), "wb") as f:
        f.write(piece[:size])
    total += size
print("tree: %d files, %.0f MiB" % (count, total / (1 << 20)))
PY
  sync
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
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  peak=$(cat "$work/peak")
}

fresh_copy() { rm -rf "$work/copy" && cp -r "$work/master" "$work/copy" && sync; }

# The command of one case: TOOL JOBS, TOOL one of kvt, before (the baseline build), unsafe, safe.
command_of() {
  local j=$2
  [ "$j" = default ] && j=$default_jobs
  case $1 in
    kvt | before)
      local program=$kvtconvert
      [ "$1" = kvt ] || program=$baseline
      # This build converts a file that holds its checksum by chance too (one in 65,536).
      [ "$1" = kvt ] && program+=" --again"
      if [ "$2" = default ]; then echo "$program -q -r"; else echo "$program -q -r -j $j"; fi
      ;;
    unsafe) echo "$limit -j $j" ;;
    safe) echo "$limit --safe -j $j" ;;
  esac
}

measure() {  # measure FILES: the rounds over a tree of FILES files, and their report
  local files=$1
  make_tree "$files"
  fresh_copy
  "$kvtconvert" --again -q -r -j 1 "$work/copy"
  rm -rf "$work/reference" && mv "$work/copy" "$work/reference"
  declare -A times peaks
  for ((round = 0; round < rounds; round++)); do
    rm -rf "$work/copy"
    sync
    timed sh -c 'cp -r "$0/master" "$0/copy" && sync' "$work"
    times[cp]+="$seconds "
    peaks[cp]=$((peak > ${peaks[cp]:-0} ? peak : ${peaks[cp]:-0}))
    for jobs in $job_counts; do
      for tool in kvt ${baseline:+before} unsafe safe; do
        fresh_copy
        extra=()
        if [ "$tool" = kvt ] && [ -n "${KVT_MANIFEST:-}" ]; then
          rm -f "$work/manifest.sha256" "$work/manifest.sha256.originals"
          extra=(--manifest="$work/manifest.sha256")
        fi
        # shellcheck disable=SC2046
        timed $(command_of "$tool" "$jobs") "${extra[@]}" "$work/copy"
        times[$tool$jobs]+="$seconds "
        peaks[$tool$jobs]=$((peak > ${peaks[$tool$jobs]:-0} ? peak : ${peaks[$tool$jobs]:-0}))
        if [ "$round" = 0 ] && [ "$tool" != before ] && ! diff -r -q "$work/reference" "$work/copy" >"$work/diff"; then
          echo "$tool -j $jobs: not the bytes of kvtconvert -j 1:" >&2
          head "$work/diff" >&2
          exit 1
        fi
      done
    done
  done
  local cp_s
  cp_s=$(median "${times[cp]}")
  printf '%s rounds, medians in seconds; peak memory in KiB\n' "$rounds"
  printf '%-12s %8s %8s %8s %8s %8s %8s %8s %9s %9s\n' case kvtconv unsafe safe "cp+sync" \
    "/unsafe" "/safe" "/cp" "peak kvt" "peak safe"
  for jobs in $job_counts; do
    local k u s
    k=$(median "${times[kvt$jobs]}")
    u=$(median "${times[unsafe$jobs]}")
    s=$(median "${times[safe$jobs]}")
    awk -v c="-j $jobs" -v k="$k" -v u="$u" -v s="$s" -v cp="$cp_s" -v pk="${peaks[kvt$jobs]}" \
      -v ps="${peaks[safe$jobs]}" 'BEGIN {
      printf "%-12s %8.3f %8.3f %8.3f %8.3f %7.2fx %7.2fx %7.2fx %9d %9d\n", c, k, u, s, cp,
             k / u, k / s, k / cp, pk, ps }'
    if [ -n "$baseline" ]; then
      local b
      b=$(median "${times[before$jobs]}")
      awk -v c="-j $jobs" -v b="$b" -v k="$k" -v pb="${peaks[before$jobs]}" 'BEGIN {
        printf "%-12s %8.3f  (this build %.2fx the baseline; its peak %d KiB)\n", "  baseline", b,
               k / b, pb }'
    fi
  done
  rm -rf "$work/reference" "$work/copy"
}

for files in $sizes; do measure "$files"; done
