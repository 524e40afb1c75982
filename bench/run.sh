#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Speed and memory of a conversion against dd, in the same run, on a warm page cache.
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
# are flushed too (dd conv=fsync), except for the read. Then FILES files of 8 KiB, converted in
# place and into targets by one process, against cp of the same files followed by one sync.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-5}
files=${3:-10000}

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bench_convert >/dev/null
bench=build/default/bench/bench_convert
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

# pair BASELINE_CMD -- CANDIDATE_CMD: runs the two alternately RUNS times; sets base_s and cand_s
# to the medians and cand_out to the candidate's last output.
pair() {
  local base=() cand=() b=() c=()
  while [ "$1" != -- ]; do b+=("$1"); shift; done
  shift
  c=("$@")
  for _ in $(seq "$runs"); do
    base+=("$(seconds "${b[@]}")")
    cand+=("$(seconds "${c[@]}")")
    cand_out=$(cat "$work/last.out")
  done
  base_s=$(printf '%s\n' "${base[@]}" | median)
  cand_s=$(printf '%s\n' "${cand[@]}" | median)
}

echo "Making ${size_mib} MiB sources in $work ..."
make_file "$work/marked.img" yes
make_file "$work/sparse.img" yes 1024
make_file "$work/plain.img" no
# Warm the page cache.
cat "$work/marked.img" "$work/sparse.img" "$work/plain.img" >/dev/null

ratio() { echo "scale=3; $1 / $2" | bc -l; }
# against_baseline SOURCE TARGET: with a baseline build, the same conversion by both, in turn.
against_baseline() {
  [ -n "$before" ] || return 0
  pair "$before" "$@" -- "$bench" "$@"
  row "    baseline build" "$base_s"
  row "    this build" "$cand_s" "$(ratio "$cand_s" "$base_s")"
}
mbps() { echo "scale=0; $size_mib / $1" | bc -l; }

echo "Runs: $runs each, baseline and converter alternately; medians of wall time"
printf '%-48s %8s %8s %8s\n' "case" "seconds" "MiB/s" "ratio"
row() { printf '%-48s %8.3f %8s %8s\n' "$1" "$2" "$(mbps "$2")" "${3:-}"; }

pair dd if="$work/marked.img" of="$work/copy.img" bs=1M conv=fsync -- \
  "$bench" "$work/marked.img" "$work/target.img"
row "dd copy bs=1M conv=fsync" "$base_s"
row "  convert into a target, marker every 4 KiB" "$cand_s" "$(ratio "$cand_s" "$base_s")"
stats_separate=$cand_out
against_baseline "$work/marked.img" "$work/target.img"

pair dd if="$work/marked.img" of="$work/copy.img" bs=1M conv=fsync -- \
  "$bench" "$work/marked.img" "$work/marked.img"
row "dd copy bs=1M conv=fsync" "$base_s"
row "  convert in place, marker every 4 KiB" "$cand_s" "$(ratio "$cand_s" "$base_s")"
stats_inplace=$cand_out
against_baseline "$work/marked.img" "$work/marked.img"

pair dd if="$work/sparse.img" of=/dev/null bs=1M -- "$bench" "$work/sparse.img" "$work/sparse.img"
row "dd read to /dev/null bs=1M" "$base_s"
row "  convert in place, marker every MiB" "$cand_s" "$(ratio "$cand_s" "$base_s")"
stats_sparse=$cand_out
against_baseline "$work/sparse.img" "$work/sparse.img"

pair dd if="$work/plain.img" of=/dev/null bs=1M -- "$bench" "$work/plain.img" "$work/plain.img"
row "dd read to /dev/null bs=1M" "$base_s"
row "  convert in place, no marker" "$cand_s" "$(ratio "$cand_s" "$base_s")"
stats_plain=$cand_out
against_baseline "$work/plain.img" "$work/plain.img"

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

echo "into a target:       $stats_separate"
echo "in place:            $stats_inplace"
echo "in place, every MiB: $stats_sparse"
echo "in place, no marker: $stats_plain"
