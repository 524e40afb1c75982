#!/usr/bin/env bash
# Builds the program and starts it. Arguments are passed to kvtconvert.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec build/default/cli/kvtconvert "${@:---help}"
