# SPDX-License-Identifier: MIT
# Sourced by the benchmark scripts: builds the optimised kvtconvert and makes a work folder,
# $BENCH_DIR or a new one under /tmp, removed when the script ends. With $KVT_BASELINE naming
# another kvtconvert (the build before a change, say), the scripts that support it measure it in
# the same rounds and print each figure as a ratio to it.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kvtconvert >/dev/null
kvtconvert=$PWD/build/default/cli/kvtconvert
baseline=${KVT_BASELINE:-}

work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
