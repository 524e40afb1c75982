#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the conversion fuzzer with clang (libFuzzer, address and undefined-behaviour sanitizers)
# and runs it for SECONDS (default 60), starting from the seeds in fuzz/corpus.
#
#   fuzz/run.sh [SECONDS]
#
# Inputs that found new paths are kept in build/fuzz/corpus for the next run; inputs that crash,
# leak or hang are written to build/fuzz/findings. The last lines sum the run up: executions,
# executions per second, coverage and findings. Exit status 1 when there are findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVT_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target conversion_fuzzer >/dev/null

rm -rf "$build/findings"
mkdir -p "$build/corpus" "$build/findings"
log=$build/last-run.log
status=0
"$build/fuzz/conversion_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/findings/" "$build/corpus" fuzz/corpus \
  >"$log" 2>&1 || status=$?

# libFuzzer's status lines ("#N NEW/REDUCE/pulse/DONE cov: ... exec/s: ...") every few seconds,
# and any report of a fault.
grep -E '^#[0-9]+.*(pulse|DONE|INITED)|ERROR|SUMMARY|conversion_fuzzer:' "$log" | tail -n 40 || true

stat() { sed -n "s/^stat::$1: *//p" "$log"; }
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
findings=$(find "$build/findings" -type f | wc -l)
echo "fuzz: ${seconds} s, $(stat number_of_executed_units) executions," \
  "$(stat average_exec_per_sec) exec/s, coverage ${coverage:-?} edges (${features:-?} features)," \
  "corpus ${corpus:-?} inputs, peak memory $(stat peak_rss_mb) MB, findings ${findings}"
if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
  find "$build/findings" -type f | sed 's/^/fuzz: finding /'
  echo "fuzz: libFuzzer exited with status $status; the full log is $log"
  exit 1
fi
