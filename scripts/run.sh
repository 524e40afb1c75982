#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs and opens the converter's window (it needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec build/default/qt/KVT110convert
