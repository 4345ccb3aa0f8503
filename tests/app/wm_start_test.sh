#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Launches right after a window manager starts: on a display without one, 20 times
# openbox and the game are started together (the game without waiting for openbox to be
# ready); each time the window, frame included, must end up centred on the screen (and
# stay there), then
# the game is closed and openbox ended. Argument: the game's executable.
set -u
game=$1
pid=""; wm=""
# Only the processes this test started (by their pids) are ended on the way out.
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; [ -z "$wm" ] || kill "$wm" 2>/dev/null' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck source=tests/app/window_lib.sh
. "$(dirname "$0")/window_lib.sh"

xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && fail "a window manager is already running"
screen_size
for launch in $(seq 1 20); do
  openbox --sm-disable >/dev/null 2>&1 & wm=$!
  "$game" & pid=$!
  wid=$(find_window "$pid") || fail "launch $launch: no window"
  if ! wait_centred "$wid"; then
    kill -0 "$wm" 2>/dev/null && state="running" || state="ended"
    fail "launch $launch: frame $frame not centred on the ${sw}x${sh} screen (openbox $state)"
  fi
  wmctrl -i -c "$wid"
  wait_for gone "$pid" || fail "launch $launch: close request ignored"
  wait "$pid"; rc=$?; pid=""
  [ "$rc" = 0 ] || fail "launch $launch: exit code $rc after close"
  kill "$wm"; wait "$wm" 2>/dev/null; wm=""
done
echo "launches beside a starting window manager passed"
