# SPDX-License-Identifier: GPL-3.0-or-later
# Shell helpers of the window tests under Xvfb (sourced): the game's main window by the
# game's pid, and whether its frame sits in the middle of the screen.

find_window() {  # pid -> window id of its main window
  local pid=$1 w
  for _ in $(seq 1 100); do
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

screen_size() {  # sets $sw and $sh from the root window
  local root
  root=$(xwininfo -root)
  sw=$(awk '/^  Width:/{print $2}' <<<"$root"); sh=$(awk '/^  Height:/{print $2}' <<<"$root")
}
