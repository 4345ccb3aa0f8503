# SPDX-License-Identifier: GPL-3.0-or-later
# Shell helpers of the window tests under Xvfb (sourced): the game's main window by the
# game's pid, and whether its frame sits in the middle of the screen.

# Waits are bounded by clock time, generous for a loaded machine (polls slow down there).
window_wait_s=30

# seconds -> sets $deadline (microseconds) that many seconds from now
deadline_in() { deadline=$(( ${EPOCHREALTIME/./} + $1 * 1000000 )); }
before_deadline() { [ "${EPOCHREALTIME/./}" -lt "$deadline" ]; }

wait_for() {  # command... -> 0 once it succeeds (polled), 1 when the wait is up
  local deadline
  deadline_in "$window_wait_s"
  while before_deadline; do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }  # pid -> 0 once that process has ended

find_window() {  # pid -> window id of its main window
  local pid=$1 w deadline
  deadline_in "$window_wait_s"
  while before_deadline; do
    for w in $(xdotool search --all --pid "$pid" --name "Brindle" 2>/dev/null); do echo "$w"; return 0; done
    sleep 0.05
  done
  return 1
}

# wid -> 0 when its frame (client and _NET_FRAME_EXTENTS) is centred on the screen of
# $sw x $sh to the pixel (halves round down); the frame in $frame either way.
centred() {
  local g x y cw ch ext l r t b
  g=$(xwininfo -id "$1" 2>/dev/null) || return 1
  cw=$(awk '/^  Width:/{print $2}' <<<"$g"); ch=$(awk '/^  Height:/{print $2}' <<<"$g")
  x=$(awk '/Absolute upper-left X/{print $4}' <<<"$g"); y=$(awk '/Absolute upper-left Y/{print $4}' <<<"$g")
  ext=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ')
  IFS=, read -r l r t b <<<"$ext"
  [ -n "$b" ] || { frame="unframed client ${cw}x${ch}+${x}+${y}"; return 1; }
  frame="$((cw + l + r))x$((ch + t + b))+$((x - l))+$((y - t))"
  local ox=$((2 * (x - l) + cw + l + r - sw)) oy=$((2 * (y - t) + ch + t + b - sh))
  [ "${ox#-}" -le 1 ] && [ "${oy#-}" -le 1 ]
}

# wid -> 0 once its frame is centred (see centred) and has stayed so, unchanged, for
# $settle_polls polls in a row: a frame passing the middle on its way elsewhere does not
# count. The last frame read in $frame either way. Needs $sw and $sh (screen_size).
settle_polls=5
wait_centred() {
  local deadline same=0 last=""
  deadline_in "$window_wait_s"
  while before_deadline; do
    if centred "$1"; then
      [ "$frame" = "$last" ] && same=$((same + 1)) || same=1
      [ "$same" -ge "$settle_polls" ] && return 0
    else
      same=0
    fi
    last=$frame
    sleep 0.05
  done
  return 1
}

screen_size() {  # sets $sw and $sh from the root window
  local root
  root=$(xwininfo -root)
  sw=$(awk '/^  Width:/{print $2}' <<<"$root"); sh=$(awk '/^  Height:/{print $2}' <<<"$root")
}
