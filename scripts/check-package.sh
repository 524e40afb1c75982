#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release packages (the Debian package, the Windows .zip) and checks the Debian one the way a user gets it: installed with
# apt-get, used, removed. Needs root (it installs the package); run after scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

cmake --preset default
cmake --build --preset default -j "$(nproc)"
rm -rf build/default/packages
(cd build/default && cpack)
deb=$(ls build/default/packages/kvtconvert_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

# The Windows release: the 32-bit programs with their papers, in a .zip.
cmake --preset windows-x86
cmake --build --preset windows-x86 -j "$(nproc)"
rm -rf build/windows-x86/packages
(cd build/windows-x86 && cpack)
zip=$(ls build/windows-x86/packages/kvtconvert-*-win32.zip)
echo "== $zip"
listing=$(unzip -l "$zip")
echo "$listing"
for f in KVT110convert.exe kvtconvert.exe README.md LICENSE; do
  grep -q "/$f\$" <<<"$listing" || { echo "$f missing from $zip"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "./$deb"

# A sample: a marker and its 82-byte block at offset 0, then 6 more bytes. The installed converter
# must rewrite the block (its first field becomes zero) and stamp the checksum.
{ printf 'MHGO'; printf '\x01\x02\x03\x04'; head -c 78 /dev/zero | tr '\0' 'a'; printf 'tail!!'; } \
  >"$work/sample.img"
/usr/bin/kvtconvert --version
/usr/bin/kvtconvert -o "$work/out.img" "$work/sample.img"
expected_head=$(printf 'MHGO\0\0\0\0' | od -An -tx1)
actual_head=$(head -c 8 "$work/out.img" | od -An -tx1)
[ "$actual_head" = "$expected_head" ] || { echo "block not rewritten: $actual_head"; exit 1; }
[ "$(stat -c %s "$work/out.img")" = "$(stat -c %s "$work/sample.img")" ] || {
  echo "length changed"; exit 1; }
man -w kvtconvert >/dev/null
if [ -x /usr/bin/KVT110convert ]; then
  # The window starts and keeps running until stopped: timeout's 124 means it was still up.
  status=0
  QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/KVT110convert || status=$?
  [ "$status" = 124 ] || { echo "the window exited with $status"; exit 1; }
  desktop-file-validate /usr/share/applications/kvtconvert.desktop
fi

as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y kvtconvert
status=$(dpkg-query -W -f='${Status}' kvtconvert 2>/dev/null || true)
[ "$status" != "install ok installed" ] || { echo "kvtconvert is still installed"; exit 1; }
[ ! -e /usr/bin/kvtconvert ] || { echo "/usr/bin/kvtconvert was left behind"; exit 1; }
echo "package check passed"
