#!/usr/bin/env bash
# Throughput of the highscore service on loopback with wrk, 32 connections, each run
# at most 30 s: distinct valid uploads first, then top-list requests on the filled lists.
# Usage: bench/server/run.sh [BUILD_DIR] [SECONDS]   (default build, 10 s a run)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
connections=32
wrkThreads=4
uploads=400000   # more than the run can send, so no upload is a replay
serviceThreads=64

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_paths"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$gen" "$uploads" >"$work/uploads.txt"
printf '/highmath.php?name=TOP|%s&mode=%s\n' 10 1 20 1 30 1 10 5 20 5 30 5 10 9 20 9 30 9 10 13 20 13 30 13 \
  >"$work/toplists.txt"

"$bin" --listen 127.0.0.1:0 --db "$work/scores.db" --threads "$serviceThreads" --uploads-per-minute 0 \
  2>"$work/service.log" &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/service.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "service did not start"; cat "$work/service.log"; exit 1; }

run() {
  echo "== $1: $connections connections, $seconds s"
  wrk -t"$wrkThreads" -c"$connections" -d"${seconds}s" --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$port" -- "$2" "$wrkThreads" | grep -E 'Requests/sec|Latency|99%|requests in|Non-2xx|Socket errors'
}
run uploads "$work/uploads.txt"
echo "rows stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"
run "top lists" "$work/toplists.txt"
