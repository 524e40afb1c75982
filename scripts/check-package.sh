#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the release the way its users get it. Builds the release (scripts/release.sh: the Debian
# package, the Windows .zip, SHA256SUMS), then
# - builds it a second time from a copy of the sources in another folder, later, under another
#   umask, time zone and locale, and compares: the packages and the programs must be the same
#   bytes, and no build folder may appear in them;
# - runs Debian's package checker, lintian, on the Debian package: no error and no warning;
# - looks into the .zip: Windows text files, the programs' version resources;
# - installs the Debian package with apt-get, uses it, removes it.
# Needs root (it installs the package); run after scripts/test.sh, whose builds it uses again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

version=$(sed -n 's/^project(kvtconvert VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt"; exit 1; }
# One time for both builds, the sources' own (see scripts/release.sh): the copy has no history.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CHANGELOG.md)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

release=build/release
scripts/release.sh "$release"
deb=$release/kvtconvert_${version}_$(dpkg --print-architecture).deb
zip=$release/kvtconvert-${version}-win32.zip
[ -f "$deb" ] && [ -f "$zip" ] || { echo "$deb or $zip was not made"; exit 1; }
(cd "$release" && sha256sum -c SHA256SUMS)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"
unzip -l "$zip"

# --- Reproducible: the same sources, built again elsewhere ---------------------------------------
copy=$work/elsewhere/kvtconvert-sources
mkdir -p "$copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The files of the work tree as they are, changes not yet committed included.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$copy"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$copy"
fi
started=$(date +%s)
(cd "$copy" && umask 0027 && TZ=UTC-14 LC_ALL=C scripts/release.sh --no-tests "$work/release")
echo "second build: $(($(date +%s) - started)) s"

# Lists what differs between two packages: the members' names, sizes, times, owners and
# permissions, then each member whose bytes differ.
explain_difference() {
  local a=$1 b=$2 list
  case $a in
    *.deb) list() { dpkg-deb --contents "$1"; } ;;
    *.zip) list() { zipinfo -l "$1" | sed 1d; } ;;
  esac
  diff <(list "$a") <(list "$b") || true
  mkdir -p "$work/diff/a" "$work/diff/b"
  case $a in
    *.deb) dpkg-deb -R "$a" "$work/diff/a"; dpkg-deb -R "$b" "$work/diff/b" ;;
    *.zip) unzip -q "$a" -d "$work/diff/a"; unzip -q "$b" -d "$work/diff/b" ;;
  esac
  diff -r --brief "$work/diff/a" "$work/diff/b" | sed "s|$work/diff/[ab]/||g" || true
  rm -rf "$work/diff"
}

same=1
for f in "$deb" "$zip" "$release/SHA256SUMS"; do
  other=$work/release/$(basename "$f")
  if ! cmp "$f" "$other"; then
    same=0
    echo "not reproducible: $(basename "$f") differs between the two builds"
    [ "$f" = "$release/SHA256SUMS" ] || explain_difference "$f" "$other"
  fi
done
programs=(default/cli/kvtconvert default/qt/KVT110convert windows-x86/cli/kvtconvert.exe
          windows-x86/win32/KVT110convert.exe)
for p in "${programs[@]}"; do
  cmp "build/$p" "$copy/build/$p" || { same=0; echo "not reproducible: build/$p"; }
done
# No folder of either build in what is shipped or in the programs (their debug information
# included).
mkdir -p "$work/shipped/deb" "$work/shipped/zip"
dpkg-deb -x "$deb" "$work/shipped/deb"
unzip -q "$zip" -d "$work/shipped/zip"
for folder in "$PWD" "$copy"; do
  if grep -rlF "$folder" "$work/shipped" "${programs[@]/#/build/}"; then
    same=0
    echo "the build folder $folder is written into the files above"
  fi
done
[ "$same" = 1 ] || exit 1
echo "reproducible: both builds gave the same $(basename "$deb"), $(basename "$zip") and programs"

# --- The Debian package passes Debian's checks -----------------------------------------------------
# lintian refuses to run as root only with a warning of its own on standard error, not a tag.
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: no error, no warning"

# --- The .zip: papers as Windows text, version resources from CMakeLists.txt -------------------------
top=$work/shipped/zip/kvtconvert-$version-win32
for f in KVT110convert.exe kvtconvert.exe README.txt LICENSE.txt CHANGELOG.txt; do
  [ -f "$top/$f" ] || { echo "$f missing from $zip"; exit 1; }
done
for f in README.txt LICENSE.txt CHANGELOG.txt; do
  if grep -qv $'\r$' "$top/$f"; then
    echo "$f has lines without a Windows line end (CR LF)"; exit 1
  fi
done
# A program's version information: the fixed part, after the signature FEEF04BD, holds the file
# and product versions as 16-bit numbers (minor, major, build, patch, in the file's order); the
# string part holds them as text, with the product's name.
expected_numbers=$(IFS=.; set -- $version; echo "$2 $1 0 $3 $2 $1 0 $3")
for exe in kvtconvert.exe KVT110convert.exe; do
  offset=$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe' "$top/$exe" | head -1 | cut -d: -f1)
  [ -n "$offset" ] || { echo "$exe has no version information"; exit 1; }
  numbers=$(od -An -tu2 -j $((offset + 8)) -N 16 "$top/$exe" | xargs)
  [ "$numbers" = "$expected_numbers" ] || {
    echo "$exe: version numbers $numbers, expected $expected_numbers ($version)"; exit 1; }
  strings=$(strings -el "$top/$exe" | tr '\n' '|')
  for pair in "FileVersion|$version|" "ProductVersion|$version|" "ProductName|kvtconvert|"; do
    [[ $strings == *"|$pair"* ]] || { echo "$exe: no \"${pair%|}\" in its version strings"; exit 1; }
  done
done
echo "the .zip: Windows text files, version $version in both programs' version resources"

# --- Installed, used and removed as a user would -----------------------------------------------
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
man -w KVT110convert >/dev/null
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
