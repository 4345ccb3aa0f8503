#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The browser game's files from the service under wrk on loopback, each at 32 connections
# with Accept-Encoding: gzip, beside Debian's nginx serving the same compressed bytes from a
# file (as many workers as the service has I/O threads), measured in the same run: the page
# /play and the largest hashed file. Also the start: the time to the "listening" line with
# and without the web root (reading, checking and compressing it), and the bytes it holds.
# WEB_ROOT: the web root (default build-web/webroot; without one a stand-in of 1 MiB is made).
# Each wrk run lasts SECONDS; the whole run stops by itself.
# Usage: bench/server/play.sh [BUILD_DIR] [SECONDS]   (WORKERS=N: --threads, default 4)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
workers=${WORKERS:-4}
wrkThreads=4

bin="$build/bin/sumsprint-highscore"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/server/common.sh
. "$here/common.sh"

root=${WEB_ROOT:-$here/../../build-web/webroot}
if [ ! -f "$root/index.html" ]; then
  root="$work/webroot"
  mkdir -p "$root"
  head -c 786432 /dev/urandom >"$root/clips.00000000000000aa.ogg"  # incompressible, like the clips
  python3 -c 'import sys; sys.stdout.write("".join("Module.pass(%d);\n" % i for i in range(20000)))' \
    >"$root/sumsprint.00000000000000bb.js"
  printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Play</title>\n<script src="play/sumsprint.00000000000000bb.js"></script>\n</head><body><canvas></canvas></body></html>\n' \
    >"$root/index.html"
  echo "no web build: a stand-in web root of $(du -sk "$root" | cut -f1) KiB"
fi
largest=$(ls -S "$root" | grep -v '^index.html$' | head -1)

# The start, without and with the web root: the time to the "listening" line.
startMs() {  # LOG ARGS...: starts a service, prints the milliseconds to its listening line
  local log=$1 t0 t1
  shift
  t0=$(date +%s%N)
  startService "$work/scores.db" "$log" "$@"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
mkdir -p "$work/empty" && printf '<!DOCTYPE html>\n<title>x</title>\n' >"$work/empty/index.html"
startMs "$work/bare.log" --web-root "$work/empty" >"$work/bare.ms"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
startMs "$work/service.log" --web-root "$root" >"$work/root.ms"
bare=$(cat "$work/bare.ms") withRoot=$(cat "$work/root.ms")
echo "start: ${withRoot} ms with the web root, ${bare} ms with an empty one; $(sed -n 's/.*browser game from [^(]*(\(.*\))$/\1/p' "$work/service.log")"

# nginx serves the bytes the service sends compressed, with the same headers.
fetch() {  # TARGET FILE: the service's gzip body
  curl -sf -H 'Accept-Encoding: gzip' -o "$2" "http://127.0.0.1:$port$1"
}
fetch /play "$work/page.gz"
fetch "/play/$largest" "$work/largest.gz"

startNginx "$work/page.gz" /play "text/html; charset=utf-8" no-cache
runWrk nginx-page "$nginxPort" /play 'Accept-Encoding: gzip'
runWrk page "$port" /play 'Accept-Encoding: gzip'
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true  # the first nginx
startNginx "$work/largest.gz" "/play/$largest" "application/octet-stream" max-age=31536000
runWrk nginx-file "$nginxPort" "/play/$largest" 'Accept-Encoding: gzip'
runWrk file "$port" "/play/$largest" 'Accept-Encoding: gzip'

echo
echo "#### Summary ($workers I/O threads; ratios to nginx serving the same compressed bytes from a file)"
printf '%-50s %12s %9s %10s\n' "run" "requests/s" "p99 ms" "/ nginx"
for pair in "nginx-page nginx-page" "page nginx-page" "nginx-file nginx-file" "file nginx-file"; do
  read -r r anchor <<<"$pair"
  printf '%-50s %12s %9s %10s\n' "$r $(head -1 "$work/$r.paths")" "$(rateOf "$work/$r.wrk")" "$(p99Of "$work/$r.wrk")" \
    "$(ratio "$(rateOf "$work/$r.wrk")" "$(rateOf "$work/$anchor.wrk")")"
done
