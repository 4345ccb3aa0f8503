#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Without a display the game ends at once with exit code 0, no core dump, at most one
# line on stderr; for the default platform and for each one named. Argument: the game.
set -u
game=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
ulimit -c 0
for platform in "" xcb wayland "xcb;wayland"; do
  start=$(date +%s%N)
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${platform:+QT_QPA_PLATFORM="$platform"} \
      ALSOFT_DRIVERS=null timeout 20 "$game" 2>"$work/err")
  rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  lines=$(wc -l < "$work/err")
  [ "$rc" = 0 ] || fail "platform '${platform:-default}': exit code $rc: $(cat "$work/err")"
  [ "$lines" -le 1 ] || fail "platform '${platform:-default}': $lines lines on stderr: $(cat "$work/err")"
  [ "$ms" -lt 5000 ] || fail "platform '${platform:-default}': took $ms ms"
  echo "platform '${platform:-default}': exit 0 after $ms ms, stderr: $(cat "$work/err")"
done
echo "no-display test passed"
