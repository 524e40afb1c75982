#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the release the way its users get it. Builds the release (scripts/release.sh: the Debian
# packages kvtconvert and kvtconvert-gui, the Windows .zip, SHA256SUMS), then
# - builds it a second time from a copy of the sources in another folder, later, under another
#   umask, time zone and locale, and compares: the packages and the programs must be the same
#   bytes (diffoscope says how a package differs), and no build folder may appear in them;
# - runs Debian's package checker, lintian, on both Debian packages, pedantic: nothing to report,
#   not even an information (the programs' hardening among them); the command line's package
#   must not depend on Qt;
# - looks into the .zip: Windows text files, its README for Windows, the programs' version
#   resources;
# - installs the Debian packages with apt-get, uses them (the converter, its bash completion, the
#   window's desktop entry, metainfo, window class and icon under a virtual X server), removes
#   them.
# Needs root (it installs the package); run after scripts/test.sh, whose builds it uses again.
set -euo pipefail
cd "$(dirname "$0")/.."

# check-package.sh --window DESKTOP_FILE: the installed window's check, run with a DISPLAY.
if [ "${1:-}" = --window ]; then
  desktop=$2
  QT_QPA_PLATFORM=xcb /usr/bin/KVT110convert &
  window_pid=$!
  trap 'kill "$window_pid" 2>/dev/null || true' EXIT
  class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
  window=$(timeout 20 xdotool search --sync --class "^$class\$" | head -n 1) || true
  [ -n "$window" ] || { echo "no window of the class $class"; exit 1; }
  kill -0 "$window_pid" || { echo "the window exited"; exit 1; }
  xprop -id "$window" WM_CLASS | grep -qF "\"$class\"" || { echo "window class is not $class"; exit 1; }
  icon=$(xprop -id "$window" _NET_WM_ICON | head -n 2)
  [[ $icon == *"Icon ("* ]] || { echo "the window has no icon of its own: $icon"; exit 1; }
  echo "the window: class $class, its own icon ($(sed -n 's/.*Icon (\(.*\)):.*/\1/p' <<<"$icon" | head -n 1))"
  exit 0
fi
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
arch=$(dpkg --print-architecture)
cli_deb=$release/kvtconvert_${version}_$arch.deb
gui_deb=$release/kvtconvert-gui_${version}_$arch.deb
debs=("$cli_deb" "$gui_deb")
zip=$release/kvtconvert-${version}-win32.zip
for f in "${debs[@]}" "$zip"; do
  [ -f "$f" ] || { echo "$f was not made"; exit 1; }
done
(cd "$release" && sha256sum -c SHA256SUMS)
for deb in "${debs[@]}"; do
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
  dpkg-deb --contents "$deb"
done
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

# Says how two packages differ: their members' names, sizes, times, owners and permissions, and
# each member whose bytes differ, unpacked as deep as diffoscope can (the first 400 lines).
explain_difference() {
  diffoscope --no-progress --text - "$1" "$2" | head -n 400 || true
}

same=1
for f in "${debs[@]}" "$zip" "$release/SHA256SUMS"; do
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
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/shipped/deb"; done
unzip -q "$zip" -d "$work/shipped/zip"
for folder in "$PWD" "$copy"; do
  if grep -rlF "$folder" "$work/shipped" "${programs[@]/#/build/}"; then
    same=0
    echo "the build folder $folder is written into the files above"
  fi
done
[ "$same" = 1 ] || exit 1
echo "reproducible: both builds gave the same $(basename "$cli_deb"), $(basename "$gui_deb"),"\
  "$(basename "$zip") and programs"

# --- The Debian packages pass Debian's checks ----------------------------------------------------
# lintian refuses to run as root only with a warning of its own on standard error, not a tag.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${debs[@]}"
echo "lintian --pedantic: nothing reported"
depends=$(dpkg-deb --field "$cli_deb" Depends)
if [[ $depends == *qt* ]]; then
  echo "the command line's package depends on Qt: $depends"; exit 1
fi
[[ $(dpkg-deb --field "$gui_deb" Depends) == *"kvtconvert (= $version)"* ]] || {
  echo "kvtconvert-gui does not depend on kvtconvert $version"; exit 1; }

# --- The .zip: papers as Windows text, version resources from CMakeLists.txt -------------------------
top=$work/shipped/zip/kvtconvert-$version-win32
for f in KVT110convert.exe kvtconvert.exe README.txt LICENSE.txt CHANGELOG.txt; do
  [ -f "$top/$f" ] || { echo "$f missing from $zip"; exit 1; }
done
# The readme of the .zip is the one for Windows users: no Markdown, no Debian.
[ "$(head -n 1 "$top/README.txt" | tr -d '\r')" = "kvtconvert for Windows" ] || {
  echo "README.txt is not the readme for Windows"; exit 1; }
if grep -nE 'apt-get|\.deb|```' "$top/README.txt"; then
  echo "README.txt speaks of Debian or holds Markdown"; exit 1
fi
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
  copyright="Copyright (c) $(sed -n 's/^Copyright (c) //p' LICENSE). $(head -n 1 LICENSE)"
  for pair in "FileVersion|$version|" "ProductVersion|$version|" "ProductName|kvtconvert|" \
    "LegalCopyright|$copyright|"; do
    [[ $strings == *"|$pair"* ]] || { echo "$exe: no \"${pair%|}\" in its version strings"; exit 1; }
  done
done
echo "the .zip: Windows text files, version $version in both programs' version resources"

# --- Installed, used and removed as a user would -----------------------------------------------
# The command line first, alone, then the window.
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "./$cli_deb"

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
# bash-completion finds the completion when kvtconvert is first completed.
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion &&
  __load_completion kvtconvert && complete -p kvtconvert')
[ "$completion" = "complete -F _kvtconvert kvtconvert" ] || {
  echo "bash-completion does not find kvtconvert's completion: $completion"; exit 1; }

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "./$gui_deb"
man -w KVT110convert >/dev/null
desktop=/usr/share/applications/org.example.kvtconvert.desktop
desktop-file-validate "$desktop"
appstreamcli validate --pedantic --no-net /usr/share/metainfo/org.example.kvtconvert.metainfo.xml
# The window on a virtual X server of its own (the one the window tests use): it keeps running
# until stopped, gives the window class its desktop entry names, and its own icon
# (_NET_WM_ICON), which task bars show.
bash win32/tests/with_display.sh bash scripts/check-package.sh --window "$desktop"

as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y kvtconvert-gui kvtconvert
for package in kvtconvert kvtconvert-gui; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" != "install ok installed" ] || { echo "$package is still installed"; exit 1; }
done
for f in /usr/bin/kvtconvert /usr/bin/KVT110convert /usr/share/bash-completion/completions/kvtconvert; do
  [ ! -e "$f" ] || { echo "$f was left behind"; exit 1; }
done
echo "package check passed"
