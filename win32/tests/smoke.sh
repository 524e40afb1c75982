#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives KVT110convert.exe as a user would, under a virtual X server and wine: finds the window
# by its caption, sees its icon, converts into a separate target from the keyboard (Tab order), converts in place
# after linking the target to the source with "=", converts once on a double-click, compares the
# results with what kvtconvert.exe makes of the same source, sees an empty source box refused in
# an "Error" box, and closes the window.
#
#   smoke.sh KVT110convert.exe kvtconvert.exe [SCREENSHOT.png]
#
# Needs wine, Xvfb, xdotool and xprop (and ImageMagick's import for a screenshot). Uses $WINEPREFIX
# when set, else a temporary prefix of its own; $KVT_WINE names the wine loader (wine64 for
# 64-bit programs, 32-bit wine for 32-bit ones), wine64 if unset.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 KVT110convert.exe kvtconvert.exe [SCREENSHOT.png]" >&2
  exit 2
fi
window_exe=$(realpath "$1")
cli_exe=$(realpath "$2")
screenshot=${3:-}

wine=${KVT_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
# The server beside the loader: Debian's wineserver on the PATH picks the 64-bit one.
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
for tool in "$wine" Xvfb xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "smoke: $tool not found" >&2; exit 1; }
done
export WINEDEBUG=-all

work=$(mktemp -d)
xvfb_pid=
app_pid=
own_prefix=
# Runs under set -e: every step tolerates a process that has already gone, so that the display
# and the prefix are always cleaned up.
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$own_prefix" ]; then
    WINEPREFIX=$own_prefix "$wineserver" -k 2>/dev/null || true
    rm -rf "$own_prefix"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "smoke: FAILED: $*" >&2
  exit 1
}

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Only mapped windows count: wine may create and drop a hidden X window of the same name while it
# sets a window up.
window_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_named "$1")" ]; }
no_window() { [ -z "$(window_named "$1")" ]; }

# A free display of our own, set before wine first starts: wine's desktop process chooses the
# display driver when it starts and keeps it for the prefix's session, so a session begun without
# a display never shows a window.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1
fi
# For a screenshot, wine's own fonts (Debian's fonts-wine): Marlett draws the caption's close box
# as Windows draws it, and MS Sans Serif is the window's font. This wine finds them only in the
# prefix's Fonts folder.
if [ -n "$screenshot" ] && [ -d /usr/share/wine/fonts ]; then
  cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
fi
# Without a window manager wine must place and close its windows itself; otherwise clicks on a
# message box's button are lost.
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

# A source with a marker at its start, a block behind it and data after: converting rewrites the
# block and stamps the last word.
source="$work/smoke.img"
{
  printf 'MHGO'
  for i in $(seq 1 82); do printf "\\x$(printf %02x "$i")"; done
  printf 'trailing data!'
} >"$source"
cp "$source" "$work/original.img"
(cd "$work" && "$wine" "$cli_exe" -q -o expected.img original.img) ||
  fail "kvtconvert.exe could not make the expected file"
cmp -s "$work/expected.img" "$work/original.img" && fail "the expected file equals the source"

"$wine" "$window_exe" >/dev/null 2>&1 &
app_pid=$!
caption='KVT1\.10/2\.00 converter'
wait_for 60 has_window "$caption" || fail "no window captioned 'KVT1.10/2.00 converter'"
form=$(window_named "$caption")
echo "smoke: found the window"
# Its icon for task bars and window switchers: wine gives the X window the program's resource
# icon as _NET_WM_ICON, as Windows shows it on the taskbar button.
xprop -id "$form" _NET_WM_ICON | grep -q 'Icon (' || fail "the window has no icon (_NET_WM_ICON)"
echo "smoke: the window has its icon"

# Clicks a control at client coordinates (96 dpi). Wine draws the tool window's frame itself, so
# the client area begins 3 pixels right of and 19 below the window's origin.
click() { xdotool mousemove --window "$form" $((3 + $1)) $((19 + $2)) click 1; }

# Without a window manager the X server's keyboard focus follows the pointer, which starts
# outside the window: put the pointer on a bare part of the form and give the form the focus, so
# that the keys reach it.
xdotool mousemove --window "$form" $((3 + 60)) $((19 + 100))
xdotool windowfocus --sync "$form"

# Keyboard first. The focus starts on "=" and Tab moves it to Edit1, Edit2 and Convert in turn:
# the source path goes into the first box, a separate target into the second, and Space on
# Convert converts into the target, leaving the source as it was.
windows_path() { echo "Z:${1//\//\\}"; }
target="$work/copy.img"
xdotool key Tab
xdotool type --delay 15 "$(windows_path "$source")"
xdotool key Tab
xdotool type --delay 15 "$(windows_path "$target")"
xdotool key Tab space
wait_for 30 cmp -s "$target" "$work/expected.img" ||
  fail "Tab, typing and Space did not convert into a separate target"
cmp -s "$source" "$work/original.img" || fail "converting into a target changed the source"
echo "smoke: converted into a separate target from the keyboard"

# With the mouse: unticking and ticking "=" copies the source box into the target box, and
# Convert then converts in place.
click 160 32
click 160 32
click 165 92
wait_for 30 cmp -s "$source" "$work/expected.img" ||
  fail "the source was not converted in place as kvtconvert.exe converts it"
has_window Error && fail "the run showed an 'Error' box"
echo "smoke: converted in place"

# A double-click on Convert is one click: the file is converted once, not converted and then
# converted again (which would permute its header block a second time).
(cd "$work" && cp original.img twice.img && "$wine" "$cli_exe" -q twice.img &&
  "$wine" "$cli_exe" -q --again twice.img) ||
  fail "kvtconvert.exe could not convert twice"
cmp -s "$work/twice.img" "$work/expected.img" && fail "converting twice gives the same file"
cp "$work/original.img" "$source"
xdotool mousemove --window "$form" $((3 + 165)) $((19 + 92)) click --repeat 2 --delay 80 1
if ! wait_for 30 cmp -s "$source" "$work/expected.img"; then
  cmp -s "$source" "$work/twice.img" && fail "a double-click on Convert converted twice"
  fail "the double-click did not convert"
fi
sleep 2
cmp -s "$source" "$work/expected.img" || fail "a double-click on Convert converted twice"
echo "smoke: a double-click converted once"

# A source box emptied: the run refuses the extension in a box captioned "Error".
click 60 34
xdotool key End shift+Home Delete
click 165 92
wait_for 20 has_window Error || fail "no 'Error' box for an empty source box"
# Return goes to the box itself; should its X window be replaced meanwhile, the key is sent again
# to the one that shows.
dismiss_error() {
  local box
  box=$(window_named Error)
  [ -z "$box" ] && return 0
  xdotool key --window "$box" Return 2>/dev/null || true
  sleep 0.5
  no_window Error
}
wait_for 20 dismiss_error || fail "the 'Error' box did not close"
echo "smoke: empty source box refused"

if [ -n "$screenshot" ]; then
  eval "$(xdotool getwindowgeometry --shell "$form")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$screenshot"
  echo "smoke: screenshot in $screenshot"
fi

# The close box sits at the right end of the caption bar.
eval "$(xdotool getwindowgeometry --shell "$form")"
xdotool mousemove --window "$form" $((WIDTH - 12)) 10 click 1
wait_for 30 no_window "$caption" || fail "the window did not close"
wait_for 30 eval '! kill -0 $app_pid 2>/dev/null' || fail "the program did not end with its window"
app_pid=
echo "smoke: window closed, program ended"
echo "smoke: passed"
