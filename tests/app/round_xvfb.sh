#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A whole round through the real main loop under Xvfb, driven by xdotool: the
# window grows the name row and the name field takes the focus; "Upload Score"
# collapses it, plays the top-list clip, widens the window to 762 and shows the
# service's page. Arguments: the game and the highscore service executables.
set -u
game=$1
service=$2
# shellcheck source=tests/support/common.sh
. "$(cd "$(dirname "$0")" && pwd)/../support/common.sh"
# shellcheck source=tests/app/window_lib.sh
. "$(dirname "$0")/window_lib.sh"
work=$(mktemp -d)
spid=""; pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$spid" ] && kill "$spid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
client_size() { xwininfo -id "$1" 2>/dev/null | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w "x" h}'; }
shot() { import -window "$1" "$2" 2>/dev/null; }
region_sum() {  # image x y w h -> mean brightness (0..1)
  convert "$1" -crop "${4}x${5}+${2}+${3}" +repage -colorspace gray -format "%[fx:mean]" info:
}

# the service picks its own port and says which
"$service" --listen "127.0.0.1:0" --db "$work/scores.db" 2>"$work/service.log" & spid=$!
port=$(servicePortFrom "$work/service.log" 300) || fail "the service did not start: $(cat "$work/service.log")"

cat > "$work/alsoft.conf" <<CONF
[general]
drivers=wave
[wave]
file=$work/sound.wav
CONF
export ALSOFT_CONF="$work/alsoft.conf"
export SUMSPRINT_HIGHSCORE_HOST="127.0.0.1:$port"
export XDG_CACHE_HOME="$work/cache"
"$game" & pid=$!
wid=$(find_window "$pid") || fail "no window"
# clicks are aimed at the client: wait until the window manager has framed it and the game
# has put it in its place, so it does not move under the pointer
screen_size
wait_centred "$wid" || fail "frame $frame not centred, the window never settled"

xdotool mousemove --window "$wid" 150 335 click 1   # the status bar starts the round
round_end=$((SECONDS + 240))
size=""
while [ $SECONDS -lt $round_end ]; do
  size=$(client_size "$wid")
  [ "$size" != "312x372" ] && break
  xdotool mousemove --window "$wid" 35 95 click 1    # top-left tile
  sleep 0.4
done
[ "$size" != "312x372" ] || fail "the round did not end"
size_is() { size=$(client_size "$wid"); [ "$size" = "$1" ]; }
wait_for size_is 312x412 || fail "name row did not grow (size $size)"
# The name field has the focus: typing changes it. What it shows before (with and without
# its blinking cursor: shots over more than one blink cycle of 1 s) is set against what it
# shows after the keys, polled until the keys show.
field() { shot "$wid" "$work/field.png" && region_sum "$work/field.png" 12 383 113 18; }
before=" "; samples=0
deadline_in 2; sample_end=$deadline
deadline_in "$window_wait_s"
while [ "${EPOCHREALTIME/./}" -lt "$sample_end" ] || [ "$samples" -lt 3 ]; do
  before_deadline || fail "no shots of the name field"
  now=$(field) && [ -n "$now" ] && { before="$before$now "; samples=$((samples + 1)); }
done
xdotool type --delay 30 "Ab"
typed_shows() { local now; now=$(field) && [ -n "$now" ] && [[ "$before" != *" $now "* ]]; }
wait_for typed_shows || fail "typing did not reach the name field"

# What the wave writer has recorded so far; the top-list clip must come after it.
wav_before=$(stat -c %s "$work/sound.wav" 2>/dev/null || echo 0)
xdotool mousemove --window "$wid" 188 392 click 1   # Upload Score
wait_for size_is 762x372 || fail "did not widen (size $size)"
# the service's answer reaches the cache, then the view (bounded waits on both)
score_page() { grep -qs "saved\|rank\|Rank" "$work"/cache/sumsprint/*.html; }
wait_for score_page || fail "no score page in the cache"
view=0
page_shows() {
  shot "$wid" "$work/wide.png" || return 1
  view=$(region_sum "$work/wide.png" 322 10 430 310)
  python3 -c "import sys; sys.exit(0 if float('$view') > 0.001 else 1)"
}
wait_for page_shows || fail "the score page is blank"

wmctrl -i -c "$wid"
wait_for gone "$pid" || fail "close request ignored"
wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc"

# The top-list clip sounds after the upload: the recording made since is not silent.
rate=$(soxi -r "$work/sound.wav"); channels=$(soxi -c "$work/sound.wav")
from=$(python3 -c "print(max(0, ($wav_before - 44)) / ($rate * $channels * 4))")
peak_after=$(sox "$work/sound.wav" -n trim "$from" stat 2>&1 | awk '/Maximum amplitude/{print $3}')
python3 -c "import sys; sys.exit(0 if float('${peak_after:-0}') > 0.05 else 1)" || fail "no sound after the upload (peak ${peak_after:-none})"
echo "round test passed (peak after the upload: $peak_after)"
