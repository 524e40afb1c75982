#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kvtconvert.exe under wine as a Windows user meets it, on a Western system (code page 1252):
# wildcards that no shell expanded, a Cyrillic name in its messages, on a console (a terminal in
# tmux, which wine's console feeds) and redirected to a file, and the progress bar leaving nothing
# behind on the console's line.
#
#   console.sh kvtconvert.exe LOCALES
#
# LOCALES is the folder that make_locales.sh fills. Needs wine and tmux; uses $WINEPREFIX
# when set; $KVT_WINE names the wine loader (wine64 for 64-bit programs, 32-bit wine for 32-bit
# ones), wine64 if unset.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 kvtconvert.exe LOCALES" >&2
  exit 2
fi
cli_exe=$(realpath "$1")
LOCPATH=$(realpath "$2")
export LOCPATH WINEDEBUG=-all
# The locale is given to wine alone: this shell need not have it.
wine=(env LC_ALL=en_US.UTF-8 "${KVT_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}")

work=$(mktemp -d)
socket=kvt-console-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
  echo "console: FAILED: $*" >&2
  exit 1
}

# A small .img file with a header block: converting changes it.
sample() {
  printf 'MHGO'
  head -c 82 /dev/zero | tr '\0' 'b'
  printf '%s' "$1"
}

# Wildcards: "*.img" names the .img files of the folder, not the hidden one nor the .lay file; a
# pattern that matches nothing is reported as such and fails the run.
mkdir "$work/w"
for f in a.img b.img .hidden.img c.lay; do sample "$f" >"$work/w/$f"; done
cp -r "$work/w" "$work/before"
(cd "$work/w" && "${wine[@]}" "$cli_exe" -q '*.img' 2>"$work/err") || fail "*.img: $(cat "$work/err")"
for f in a.img b.img; do cmp -s "$work/w/$f" "$work/before/$f" && fail "$f was not converted"; done
for f in .hidden.img c.lay; do cmp -s "$work/w/$f" "$work/before/$f" || fail "$f was converted"; done
status=0
(cd "$work/w" && "${wine[@]}" "$cli_exe" -q 'x*.img' a.img 2>"$work/err") || status=$?
[ "$status" = 1 ] || fail "a pattern matching nothing gave exit status $status"
grep -qx 'kvtconvert: x\*.img: no file matches' "$work/err" || fail "no message: $(cat "$work/err")"
echo "console: wildcards expanded"

# Redirected, messages are UTF-8, the name in its own letters.
status=0
(cd "$work" && "${wine[@]}" "$cli_exe" 'нет.img' 2>"$work/err") || status=$?
[ "$status" = 1 ] || fail "a missing file gave exit status $status"
grep -q '^kvtconvert: нет.img: ' "$work/err" ||
  fail "redirected message is not UTF-8: $(od -c "$work/err" | head -3)"
echo "console: redirected output is UTF-8"

# On the console, one file at a time (the bar is drawn only then): a file large enough for the bar
# to be drawn many times, then a missing one with a Cyrillic name. The screen must show the
# message whole and no trace of the bar.
sample tail >"$work/big.img"
head -c $((48 << 20)) /dev/zero >>"$work/big.img"
tmux -L "$socket" new-session -d -x 160 -y 12 -c "$work" \
  "${wine[*]} '$cli_exe' -j 1 big.img 'нет.img'; echo \"exit status \$?\"; sleep 600"
deadline=$((SECONDS + 120))
until tmux -L "$socket" capture-pane -p | grep -q '^exit status'; do
  [ $SECONDS -lt $deadline ] || fail "kvtconvert.exe did not end: $(tmux -L "$socket" capture-pane -p)"
  sleep 0.5
done
screen=$(tmux -L "$socket" capture-pane -p)
echo "$screen" | grep -q '^exit status 1$' || fail "exit status: $screen"
echo "$screen" | grep -q '^kvtconvert: нет.img: [a-z]' ||
  fail "the message is not shown as written: $screen"
echo "$screen" | grep -q '\[#\|%\|\[K' && fail "the bar left a trace: $screen"
cmp -s "$work/big.img" <(sample tail; head -c $((48 << 20)) /dev/zero) &&
  fail "big.img was not converted"
# That there was a bar to leave a trace: what reached the terminal, recorded by script(1).
sample tail >"$work/big.img"
head -c $((48 << 20)) /dev/zero >>"$work/big.img"
(cd "$work" && script -q -e -c "${wine[*]} '$cli_exe' big.img" "$work/typescript" >/dev/null) ||
  fail "kvtconvert.exe failed on the console"
grep -q 'kvtconvert: \[#*  *\] [0-9]*% big.img' "$work/typescript" || fail "no bar was drawn"
echo "console: the console shows the name, and no trace of the bar"
echo "console: passed"
