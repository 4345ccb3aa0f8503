#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The leaderboard site's pages under wrk on loopback, with ROUNDS rounds (default 100,000)
# in an SQLite database: `/`, a period board and a player page, each at 32 connections,
# beside two anchors measured in the same run: the game's top list from the same service
# (`/highmath.php?name=TOP|10&mode=1`) and Debian's nginx serving the page of `/` from a
# file (as many workers as the service has I/O threads). Each wrk run lasts SECONDS; the
# whole run stops by itself.
# Usage: bench/server/site.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (WORKERS=N: --threads, default 4)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
rounds=${3:-100000}
workers=${WORKERS:-4}
wrkThreads=4

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_site_db"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "${KEEP_WORK:-}" ] && rm -rf "$work" || echo "kept $work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

"$gen" "$work/scores.db" "$rounds"
echo "rounds stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"

"$bin" --listen 127.0.0.1:0 --db "$work/scores.db" --threads "$workers" --uploads-per-minute 0 \
  --max-connections-per-address 0 >"$work/service.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/service.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

curl -sf -o "$work/index.html" "http://127.0.0.1:$port/"
mkdir -p "$work/nginx/root"
chmod a+rx "$work" "$work/nginx" "$work/nginx/root"   # nginx workers run as an unprivileged user
cp "$work/index.html" "$work/nginx/root/index.html"
nginxPort=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 10000; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginxPort;
    root $work/nginx/root;
    location = / { default_type "text/html; charset=utf-8"; add_header Cache-Control max-age=1; try_files /index.html =404; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" 2>"$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginxPort/" && break
  sleep 0.1
done

p99Of() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.2f", v * f }' "$1"
}
rateOf() { awk '/Requests\/sec/ { print $2 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

run() {  # NAME PORT TARGET
  printf '%s\n' "$3" >"$work/$1.paths"
  echo "== $1: $3, 32 connections, $seconds s ($(curl -s -o /dev/null -w '%{http_code}, %{size_download} bytes' "http://127.0.0.1:$2$3"))"
  wrk -t"$wrkThreads" -c32 -d"${seconds}s" --timeout 10s --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$2" -- "$work/$1.paths" "$wrkThreads" >"$work/$1.wrk"
  grep -E 'Requests/sec|99%|Non-2xx|Socket errors' "$work/$1.wrk" || true
}

run nginx "$nginxPort" "/"
run toplist "$port" "/highmath.php?name=TOP|10&mode=1"
run board "$port" "/"
run day "$port" "/?n=30&period=day"
run week "$port" "/?mode=5&n=20&period=week"
run player "$port" "/player/player7"
run api "$port" "/api/top?mode=1&n=30&period=week"

echo
echo "#### Summary ($rounds rounds, $workers I/O threads; ratios to nginx serving / from a file, and to the game's top list)"
printf '%-40s %12s %9s %10s %12s\n' "run" "requests/s" "p99 ms" "/ nginx" "/ top list"
for r in nginx toplist board day week player api; do
  printf '%-40s %12s %9s %10s %12s\n' "$(head -1 "$work/$r.paths")" "$(rateOf "$work/$r.wrk")" "$(p99Of "$work/$r.wrk")" \
    "$(ratio "$(rateOf "$work/$r.wrk")" "$(rateOf "$work/nginx.wrk")")" "$(ratio "$(rateOf "$work/$r.wrk")" "$(rateOf "$work/toplist.wrk")")"
done
