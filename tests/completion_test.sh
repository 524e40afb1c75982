#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion that the build made: it offers every option that --help lists, a file or a
# folder after the options that take one, and otherwise folders and the files of known kinds.
#   completion_test.sh COMPLETION KVTCONVERT...   (the program, after its emulator if it has one)
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
shift
program=("$@")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The words offered for the command line "$@", the last word being the one completed.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kvtconvert
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# Every option in --help's column of options: "  -o, --output=TARGET", "      --check".
listed=$("${program[@]}" --help | sed -nE 's/^  (-[A-Za-z]), (--[a-z-]+).*/\1\n\2/p; s/^      (--[a-z-]*).*/\1/p')
[ "$(wc -l <<<"$listed")" -ge 10 ] || fail "too few options read from --help: $listed"
options=$(offered kvtconvert -)
while read -r option; do
  grep -qxF -- "$option" <<<"$options" || fail "$option is in --help but not offered"
done <<<"$listed"
[ "$(wc -l <<<"$options")" = "$(sort -u <<<"$listed" | wc -l)" ] ||
  fail "offered options that --help does not list: $(comm -13 <(sort -u <<<"$listed") <<<"$options" | xargs)"
[ "$(offered kvtconvert --rec)" = "$(printf '%s\n' --record --recover --recursive)" ] ||
  fail "--rec completes to $(offered kvtconvert --rec | xargs)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir folder
touch a.img b.imi c.lay notes.txt a.IMG
check() {
  local expected=$1
  shift
  local got
  got=$(offered kvtconvert "$@" | xargs)
  [ "$got" = "$expected" ] || fail "kvtconvert $* <TAB>: offered '$got', expected '$expected'"
}
check "a.img b.imi c.lay folder" ""
check "a.img b.imi c.lay folder" -r ""
check "a.IMG a.img b.imi c.lay folder notes.txt" -o ""
check "a.IMG a.img b.imi c.lay folder notes.txt" --output = ""
check "folder" -O ""
check "folder" --output-dir ""
check "" -j ""
check "a.img" -- a.i
check "" -- -b  # no option after "--": a file name that begins with "-"
[ "$failures" = 0 ] || exit 1
echo "the completion offers the $(wc -l <<<"$listed") options of --help, files and folders"
