#!/usr/bin/env bash
# Builds everything and runs every test: the default build, then the sanitizer build, then a
# minute of fuzzing the engine against the word-at-a-time model.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in default sanitize; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

JOBS=$jobs fuzz/run.sh 60
