#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Speed and memory of a conversion against the limit and against dd, in the same run, on a warm
# page cache.
#
#   bench/run.sh [SIZE_MIB] [RUNS] [FILES]   (defaults: 1024 MiB, 5 runs, 10000 small files;
#                                             medians are printed)
#   KVT_BASELINE_BENCH=path/to/bench_convert bench/run.sh ...   (also that build's bench_convert,
#                                             another build of this program, in turn with this one)
#
# Files go to $BENCH_DIR (default: a new folder under /tmp), removed at the end. Three sources:
# one with a marker and its header block every 4 KiB (dense), one with one every MiB (sparse, as an
# archive of images has them) and one with no marker at all. A conversion
# flushes what it wrote to the disk before it reports success, so the copies it is compared with
# are flushed too (dd conv=fsync), except for the read. In place, each source is also converted by
# the limit (bench/limit.cc): "unsafe" (the file read once, its blocks and checksum word written,
# one flush) and "safe" (the originals of what changes written to a side file and flushed with its
# folder first, the rewrite flushed, the side file removed and its folder flushed), with one
# thread and with as many as there are cores (`nproc`: run the script under `taskset -c 0,1` for
# two), every case printed as a ratio to the safe limit with the same threads; the limit is checked
# to give the bytes the program gives. Then FILES files of 8 KiB, converted in place and into
# targets by one process, against cp of the same files followed by one sync.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-5}
files=${3:-10000}

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bench_convert bench_limit >/dev/null
bench=$PWD/build/default/bench/bench_convert
limit=$PWD/build/default/bench/bench_limit
threads=$(nproc)
before=${KVT_BASELINE_BENCH:-}

work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# A file of SIZE_MIB made by doubling one piece of PIECE_KIB: "MH" "GO", then bytes without an
# "M" (so no other marker can appear), or a piece without any "M" at all.
make_file() {  # make_file PATH WITH_MARKER [PIECE_KIB]
  local piece="$work/piece" doubled="$work/doubled"
  local piece_kib=${3:-4}
  local fill=$((piece_kib * 1024))
  if [ "$2" = yes ]; then
    printf 'MHGO' >"$piece"
    fill=$((fill - 4))
  else
    : >"$piece"
  fi
  head -c $((fill * 2)) /dev/urandom | tr -d 'M' >"$work/random"
  head -c "$fill" "$work/random" >>"$piece"
  rm -f "$work/random"
  local blocks=$((size_mib * 1024 / piece_kib))
  cp "$piece" "$1"
  local have=1
  while [ $((have * 2)) -le "$blocks" ]; do
    cat "$1" "$1" >"$doubled" && mv "$doubled" "$1"
    have=$((have * 2))
  done
  rm -f "$piece"
}

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# seconds COMMAND...: the wall time of one run. Outputs of earlier runs are removed and dirty pages
# written out first (outside the timing), so that every run writes a new file and none pays for
# another's writeback.
seconds() {
  rm -f "$work/copy.img" "$work/target.img"
  sync
  local t0 t1
  t0=$(now)
  "$@" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

# cases NAME=COMMAND...: runs the commands in turn RUNS times (each is one word list, the words
# separated by "|"); sets time[NAME] to the median and out[NAME] to the last output.
declare -A time out
cases() {
  declare -A all
  for _ in $(seq "$runs"); do
    for c in "$@"; do
      local name=${c%%=*} cmd
      IFS='|' read -r -a cmd <<<"${c#*=}"
      all[$name]+="$(seconds "${cmd[@]}") "
      out[$name]=$(cat "$work/last.out")
    done
  done
  for c in "$@"; do
    local name=${c%%=*}
    time[$name]=$(printf '%s\n' ${all[$name]} | median)
  done
}

# same SOURCE: the limit, in both forms and with 1 and THREADS threads, gives the bytes that the
# program gives.
same() {
  cp "$1" "$work/expected.img"
  "$bench" "$work/expected.img" "$work/expected.img" >/dev/null
  for form in "" --safe; do
    for j in 1 "$threads"; do
      cp "$1" "$work/limit.img"
      "$limit" $form -j "$j" "$work/limit.img" >/dev/null
      cmp -s "$work/expected.img" "$work/limit.img" ||
        { echo "bench_limit $form -j $j: not the bytes of the program for $1" >&2; exit 1; }
    done
  done
  rm -f "$work/expected.img" "$work/limit.img"
}

echo "Making ${size_mib} MiB sources in $work ..."
make_file "$work/marked.img" yes
make_file "$work/sparse.img" yes 1024
make_file "$work/plain.img" no
for f in marked sparse plain; do same "$work/$f.img"; done
# Warm the page cache.
cat "$work/marked.img" "$work/sparse.img" "$work/plain.img" >/dev/null

ratio() { echo "scale=2; $1 / $2" | bc -l; }
mbps() { echo "scale=0; $size_mib / $1" | bc -l; }
peak() { sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$1"; }

echo "disk: $(findmnt -no SOURCE,FSTYPE,OPTIONS -T "$work" | head -1); $threads threads"
echo "Runs: $runs each, all cases of a row in turn; medians of wall time in seconds"
printf '%-34s %7s %7s %7s %7s %7s %7s %7s %7s %7s %8s\n' case program dd unsafe1 safe1 \
  "unsafe$threads" "safe$threads" /dd /safe1 "/safe$threads" "peak KiB"

# against_baseline: with a baseline build, its time in the same rounds and this build's ratio.
against_baseline() {
  [ -n "$before" ] || return 0
  printf '%-34s %7.3f  (this build %.2fx the baseline)\n' "  baseline build" "${time[old]}" \
    "$(ratio "${time[kvt]}" "${time[old]}")"
}

# in_place LABEL FILE DD_CMD: the program, dd, and the limit's four cases, on FILE in place.
in_place() {
  local f=$3
  cases "dd=$2" "kvt=$bench|$f|$f" ${before:+"old=$before|$f|$f"} "u1=$limit|-j|1|$f" \
    "s1=$limit|--safe|-j|1|$f" "un=$limit|-j|$threads|$f" "sn=$limit|--safe|-j|$threads|$f"
  printf '%-34s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %6.2fx %6.2fx %6.2fx %8s\n' "$1" \
    "${time[kvt]}" "${time[dd]}" "${time[u1]}" "${time[s1]}" "${time[un]}" "${time[sn]}" \
    "$(ratio "${time[kvt]}" "${time[dd]}")" "$(ratio "${time[kvt]}" "${time[s1]}")" \
    "$(ratio "${time[kvt]}" "${time[sn]}")" "$(peak "${out[kvt]}")"
  against_baseline
  stats+=("$1: ${out[kvt]}")
}
stats=()

cases "dd=dd|if=$work/marked.img|of=$work/copy.img|bs=1M|conv=fsync" \
  "kvt=$bench|$work/marked.img|$work/target.img" ${before:+"old=$before|$work/marked.img|$work/target.img"}
printf '%-34s %7.3f %7.3f %7s %7s %7s %7s %6.2fx %7s %7s %8s\n' \
  "into a target, marker every 4 KiB" "${time[kvt]}" "${time[dd]}" - - - - \
  "$(ratio "${time[kvt]}" "${time[dd]}")" - - "$(peak "${out[kvt]}")"
against_baseline
stats+=("into a target: ${out[kvt]}")
in_place "in place, marker every 4 KiB" \
  "dd|if=$work/marked.img|of=$work/copy.img|bs=1M|conv=fsync" "$work/marked.img"
in_place "in place, marker every MiB" "dd|if=$work/sparse.img|of=/dev/null|bs=1M" \
  "$work/sparse.img"
in_place "in place, no marker" "dd|if=$work/plain.img|of=/dev/null|bs=1M" "$work/plain.img"
echo "(dd: a copy with conv=fsync where the case writes its file whole, a read to /dev/null"
echo " where it writes only its blocks; MiB/s of the program: $(mbps "${time[kvt]}") for the last)"

# Many small files: what a run costs beyond its bytes (opening, the journal or temporary file,
# the flushes of files and folders).
rm -f "$work/marked.img" "$work/sparse.img" "$work/plain.img" "$work/copy.img" "$work/target.img"
mkdir -p "$work/small" "$work/targets"
{ printf 'MHGO'; head -c 8192 /dev/urandom | tr -d 'M' | head -c 4092; printf 'MHGO'; \
  head -c 8192 /dev/urandom | tr -d 'M' | head -c 4088; } >"$work/piece8k"
for i in $(seq "$files"); do cp "$work/piece8k" "$work/small/f$i.img"; done
sync
in_place_args=() target_args=()
for i in $(seq "$files"); do
  in_place_args+=("$work/small/f$i.img" "$work/small/f$i.img")
  target_args+=("$work/small/f$i.img" "$work/targets/f$i.img")
done
small() {  # small LABEL COMMAND...: one timed run, printed as files per second
  rm -rf "$work/targets" "$work/copies" && mkdir -p "$work/targets"
  sync
  local t0 t1 s
  t0=$(now)
  "${@:2}" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  t1=$(now)
  s=$(echo "$t1 - $t0" | bc -l)
  printf '%-48s %8.3f %8s files/s\n' "$1" "$s" "$(echo "scale=0; $files / $s" | bc -l)"
}
echo "$files files of 8 KiB, one run each"
printf '%-48s %8s %8s\n' "case" "seconds" "rate"
copy_and_sync() { cp -r "$work/small" "$work/copies" && sync; }
small "cp -r, then one sync" copy_and_sync
small "  convert into targets" "$bench" "${target_args[@]}"
[ -z "$before" ] || small "  convert into targets, baseline build" "$before" "${target_args[@]}"
small "  convert in place" "$bench" "${in_place_args[@]}"
[ -z "$before" ] || small "  convert in place, baseline build" "$before" "${in_place_args[@]}"

printf '%s\n' "${stats[@]}"
