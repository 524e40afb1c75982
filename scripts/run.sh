#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and running the programs needs (and nothing of the tests), builds the
# programs alone (preset programs: no tests, no benchmark) and opens the converter's window (it
# needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
cmake --preset programs
cmake --build --preset programs -j "$(nproc)"
exec build/programs/qt/KVT110convert
