#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The game's Debian package on this machine: apt installs it, /usr/bin/sumsprint
# opens its window (run under tests/support/with-display) and ends with exit
# code 0 on a close request, and apt removes and purges it without a trace.
# Arguments: folder of the built packages, version, application id.
set -u
debs=$1 version=$2 app_id=$3
pkg=sumsprint
deb="$debs/${pkg}_${version}_$(dpkg --print-architecture).deb"
work=$(mktemp -d)
game_pid=""
source "$(dirname "${BASH_SOURCE[0]}")/deb_common.sh"
trap '[ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null; cleanup_package; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY (run under tests/support/with-display)"

install_package
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = "$version" ] || fail "installed version is not $version"
for f in /usr/bin/sumsprint "/usr/share/applications/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
         "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" "/usr/share/icons/hicolor/256x256/apps/$app_id.png"; do
  [ -f "$f" ] || fail "$f not installed"
done
[ -x /usr/bin/sumsprint ] || fail "/usr/bin/sumsprint is not executable"
out=$(desktop-file-validate "/usr/share/applications/$app_id.desktop" 2>&1) || fail "installed desktop entry: $out"

# The installed program opens its window and ends with 0 on a close request.
ALSOFT_DRIVERS=null /usr/bin/sumsprint & game_pid=$!
wid=""
for _ in $(seq 1 200); do
  wid=$(xdotool search --all --pid "$game_pid" --name "Brindle" 2>/dev/null | head -n 1)
  [ -n "$wid" ] && break
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$wid" ] || fail "/usr/bin/sumsprint opened no window"
title=$(xdotool getwindowname "$wid")
[ "$title" = "Brindle's SumSprint 1.1" ] || fail "window title '$title'"
# The desktop entry's StartupWMClass names the window's class.
wm_class=$(xprop -id "$wid" WM_CLASS 2>/dev/null)
grep -q '"sumsprint"' <<<"$wm_class" || fail "window class is $wm_class, not sumsprint"
sleep 0.3
wmctrl -i -c "$wid"
for _ in $(seq 1 100); do kill -0 "$game_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$game_pid" 2>/dev/null && fail "/usr/bin/sumsprint ignored the close request"
wait "$game_pid"; rc=$?
game_pid=""
[ "$rc" = 0 ] || fail "/usr/bin/sumsprint ended with exit code $rc"

remove_package
[ -e /usr/bin/sumsprint ] && fail "/usr/bin/sumsprint left behind"
echo "game package test passed"
