#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs Debian's packages for one of two jobs:
#
#   scripts/install-deps.sh --run   what building and running the programs needs (scripts/run.sh):
#                                   the compiler, CMake and Qt 6 Widgets
#   scripts/install-deps.sh         that and everything the tests, the packages and the Windows
#                                   builds need (scripts/test.sh, scripts/release.sh,
#                                   scripts/check-package.sh), 32-bit wine included
set -euo pipefail

# Building and running: the programs, the window with Qt 6 Widgets, and a font for it.
# --json takes a header-only JSON library (every build, the Windows ones too), --manifest SHA-256
# from Nettle.
run_packages=(cmake g++ make qt6-base-dev fonts-dejavu-core nlohmann-json3-dev nettle-dev)
packages=(
  "${run_packages[@]}"
  libgtest-dev
  # Python reads --json's output back in the tests
  python3
  # Packages: dependencies read off the binaries, Debian's package checker, the .zip made and
  # checked, a package's difference explained, the desktop entry, AppStream metainfo, the bash
  # completion and the window's icon (xprop) checked
  dpkg-dev lintian zip unzip diffoscope desktop-file-utils appstream bash-completion x11-utils
  # Windows cross builds, and running their tests and the window under wine on a virtual display
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 googletest wine64 xvfb xdotool tmux
  # wine's code pages follow the locale: the Windows name tests compile locales from these
  locales
  # wine's own fonts, so that its windows (and their screenshots) are drawn as Windows draws them
  fonts-wine
  # The 32-bit x86 Linux build (linux-x86), and running its tests where the kernel cannot
  gcc-multilib g++-multilib qemu-user-static
  clang libclang-rt-14-dev  # the fuzzer: libFuzzer and clang's sanitizers
  bindfs  # a folder seen through another mount, for the test of a target that is the source
)
only_run=0
case ${1:-} in
  --run) only_run=1 packages=("${run_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$only_run" = 0 ] || exit 0

# 32-bit wine for the tests of the 32-bit Windows programs: Debian's wine32 where this machine
# runs 32-bit code itself, otherwise wine32 under qemu-i386, unpacked into a folder of its own
# (KVT_WINE32_DIR, else /var/cache/kvtconvert-wine32) without changing the machine's packages.
setup_wine32=$(dirname "$0")/setup-wine32.sh
if [ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" != "install ok installed" ] &&
  as_root "$setup_wine32" --runs-i386; then
  as_root dpkg --add-architecture i386
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wine32:i386
fi
as_root "$setup_wine32" "${KVT_WINE32_DIR:-/var/cache/kvtconvert-wine32}" >/dev/null

# The 32-bit x86 Linux build (linux-x86) links Nettle's 32-bit library, for --manifest.
if [ "$(dpkg-query -W -f='${Status}' nettle-dev:i386 2>/dev/null)" != "install ok installed" ]; then
  as_root dpkg --add-architecture i386
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nettle-dev:i386
fi
