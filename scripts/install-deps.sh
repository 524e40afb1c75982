#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
set -euo pipefail

packages=(
  cmake g++ make libgtest-dev
  clang libclang-rt-14-dev  # the fuzzer: libFuzzer and clang's sanitizers
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
