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

port=$(freePort)
"$service" --listen "127.0.0.1:$port" --db "$work/scores.db" 2>"$work/service.log" & spid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

cat > "$work/alsoft.conf" <<CONF
[general]
drivers=wave
[wave]
file=$work/sound.wav
CONF
export ALSOFT_CONF="$work/alsoft.conf"
export SUMSPRINT_HIGHSCORE_HOST="127.0.0.1:$port"
export XDG_CACHE_HOME="$work/cache"
start=$(date +%s.%N)
"$game" & pid=$!
wid=""
for _ in $(seq 1 100); do wid=$(xdotool search --all --pid "$pid" --name Brindle 2>/dev/null | head -1); [ -n "$wid" ] && break; sleep 0.05; done
[ -n "$wid" ] || fail "no window"
sleep 0.3

xdotool mousemove --window "$wid" 150 335 click 1   # the status bar starts the round
deadline=$((SECONDS + 240))
size=""
while [ $SECONDS -lt $deadline ]; do
  size=$(client_size "$wid")
  [ "$size" != "312x372" ] && break
  xdotool mousemove --window "$wid" 35 95 click 1    # top-left tile
  sleep 0.4
done
[ "$size" != "312x372" ] || fail "the round did not end"
for _ in $(seq 1 100); do size=$(client_size "$wid"); [ "$size" = "312x412" ] && break; sleep 0.05; done
[ "$size" = "312x412" ] || fail "name row did not grow (size $size)"
sleep 0.3
shot "$wid" "$work/grown.png"
# the name field has the focus: typing changes it
xdotool type --delay 30 "Ab"
sleep 0.3
shot "$wid" "$work/typed.png"
before=$(region_sum "$work/grown.png" 12 383 113 18)
after=$(region_sum "$work/typed.png" 12 383 113 18)
[ "$before" != "$after" ] || fail "typing did not reach the name field"

# What the wave writer has recorded so far; the top-list clip must come after it.
wav_before=$(stat -c %s "$work/sound.wav" 2>/dev/null || echo 0)
xdotool mousemove --window "$wid" 188 392 click 1   # Upload Score
for _ in $(seq 1 200); do size=$(client_size "$wid"); [ "$size" = "762x372" ] && break; sleep 0.05; done
[ "$size" = "762x372" ] || fail "did not widen (size $size)"
# the service's answer reaches the cache, then the view (bounded waits on both)
for _ in $(seq 1 200); do grep -qs "saved\|rank\|Rank" "$work"/cache/sumsprint/*.html && break; sleep 0.05; done
grep -qs "saved\|rank\|Rank" "$work"/cache/sumsprint/*.html || fail "no score page in the cache"
view=0
for _ in $(seq 1 50); do
  shot "$wid" "$work/wide.png"
  view=$(region_sum "$work/wide.png" 322 10 430 310)
  python3 -c "import sys; sys.exit(0 if float('$view') > 0.001 else 1)" && break
  sleep 0.1
done
python3 -c "import sys; sys.exit(0 if float('$view') > 0.001 else 1)" || fail "the score page is blank"

wmctrl -i -c "$wid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "exit code $rc"

# The top-list clip sounds after the upload: the recording made since is not silent.
rate=$(soxi -r "$work/sound.wav"); channels=$(soxi -c "$work/sound.wav")
from=$(python3 -c "print(max(0, ($wav_before - 44)) / ($rate * $channels * 4))")
peak_after=$(sox "$work/sound.wav" -n trim "$from" stat 2>&1 | awk '/Maximum amplitude/{print $3}')
python3 -c "import sys; sys.exit(0 if float('${peak_after:-0}') > 0.05 else 1)" || fail "no sound after the upload (peak ${peak_after:-none})"
echo "round test passed (peak after the upload: $peak_after)"
