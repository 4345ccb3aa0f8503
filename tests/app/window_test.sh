#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real window under Xvfb: size, red frame, no widget in sight, the close
# request and the relaunch. Argument: the game's executable.
set -u
game=$1
work=$(mktemp -d)
pid=""; new=""
# Only the games this test started (by their pids) are ended on the way out.
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; [ -z "$new" ] || kill "$new" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# shellcheck source=tests/app/window_lib.sh
. "$(dirname "$0")/window_lib.sh"

"$game" & pid=$!
wid=$(find_window "$pid") || fail "no window"
# read once the window manager has framed and placed it
screen_size
wait_centred "$wid" || fail "frame $frame not centred on the ${sw}x${sh} screen"
geo=$(xwininfo -id "$wid")
w=$(awk '/^  Width:/{print $2}' <<<"$geo"); h=$(awk '/^  Height:/{print $2}' <<<"$geo")
ax=$(awk '/Absolute upper-left X/{print $4}' <<<"$geo"); ay=$(awk '/Absolute upper-left Y/{print $4}' <<<"$geo")
[ "$w" = 312 ] && [ "$h" = 372 ] || fail "client size ${w}x${h}"
import -window root -crop "312x372+${ax}+${ay}" +repage "$work/idle.png" 2>/dev/null || fail "screenshot"
pixel() { convert "$work/idle.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:; }
for p in "0 0" "311 0" "0 371" "311 371" "150 0" "0 200" "311 200" "150 371"; do
  [ "$(pixel $p)" = "255,0,0" ] || fail "frame pixel $p is $(pixel $p)"
done
# the drawn board shows: the headline bar's red outline and the red stub of the time bar
[ "$(pixel 11 11)" = "255,0,0" ] || fail "headline outline at 11,11 is $(pixel 11 11)"
[ "$(pixel 275 285)" = "255,0,0" ] || fail "time bar stub at 275,285 is $(pixel 275 285)"
[ "$(pixel 275 265)" != "255,0,0" ] || fail "time bar stub reaches above y 271"
# inside the frame the board is drawn (no red window background shows through at its corners)
[ "$(pixel 1 1)" != "255,0,0" ] || fail "board missing at 1,1"
[ "$(pixel 310 370)" != "255,0,0" ] || fail "board missing at 310,370"

# the window, frame included, still sits in the middle of the screen (to the pixel: halves
# round down)
extents=$(xprop -id "$wid" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
IFS=, read -r left right top bottom <<<"$extents"
[ -n "$bottom" ] || fail "no frame extents ('$extents')"
[ "$top" -gt 0 ] || fail "the window manager drew no title bar (extents $extents)"
fx=$((ax - left)); fy=$((ay - top)); fw=$((w + left + right)); fh=$((h + top + bottom))
off_x=$((2 * fx + fw - sw)); off_y=$((2 * fy + fh - sh))  # twice the centre's offset
[ "${off_x#-}" -le 1 ] && [ "${off_y#-}" -le 1 ] \
  || fail "frame ${fw}x${fh}+${fx}+${fy} not centred on the ${sw}x${sh} screen"

# a close request ends the program with 0
wmctrl -i -c "$wid"
wait_for gone "$pid" || { kill "$pid"; fail "close request ignored"; }
wait "$pid"; rc=$?
[ "$rc" = 0 ] || fail "exit code $rc after close"

# relaunch: the headline bar opens the wide view, Retry there relaunches
"$game" & pid=$!
wid=$(find_window "$pid") || fail "no window (2)"
wait_centred "$wid" || fail "frame $frame not centred before the click"
xdotool mousemove --window "$wid" 120 30 click 1
width_is() { w=$(xwininfo -id "$wid" 2>/dev/null | awk '/^  Width:/{print $2}'); [ "$w" = "$1" ]; }
wait_for width_is 762 || fail "did not widen (width $w)"
xdotool mousemove --window "$wid" 680 345 click 1
wait_for gone "$pid" || { kill "$pid"; fail "old process still running"; }
wait "$pid"; rc=$?
[ "$rc" = 0 ] || fail "old process exit code $rc"
# The relaunched game is found through its window on this test's own display (with-display
# starts a display for each test), never by its name among the machine's processes.
new=""; nwid=""
relaunched() {
  local w p
  for w in $(xdotool search --all --name "Brindle" 2>/dev/null); do
    p=$(xdotool getwindowpid "$w" 2>/dev/null) || continue
    [ -n "$p" ] && [ "$p" != "$pid" ] && { new=$p; nwid=$w; return 0; }
  done
  return 1
}
wait_for relaunched || fail "no relaunched process"
args=$(tr '\0' ' ' < "/proc/$new/cmdline")
[ "$args" = "$(readlink -f "$game") " ] || fail "relaunched with '$args'"
nw=$(xwininfo -id "$nwid" | awk '/^  Width:/{print $2}')
[ "$nw" = 312 ] || fail "relaunched window width $nw"
wmctrl -i -c "$nwid"
wait_for gone "$new" || { kill "$new"; fail "relaunched process ignored close"; }

# Centred on every launch, frame included, once the window manager has framed it: 19 more
# launches (20 in all), each waiting (bounded) for a frame that is centred and stays so,
# then closed.
for launch in $(seq 2 20); do
  "$game" & pid=$!
  wid=$(find_window "$pid") || fail "launch $launch: no window"
  wait_centred "$wid" || fail "launch $launch: frame $frame not centred on the ${sw}x${sh} screen"
  wmctrl -i -c "$wid"
  wait_for gone "$pid" || fail "launch $launch: close request ignored"
  wait "$pid"; rc=$?; pid=""
  [ "$rc" = 0 ] || fail "launch $launch: exit code $rc after close"
done
echo "window test passed"
