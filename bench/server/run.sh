#!/usr/bin/env bash
# Throughput of the highscore service on loopback with wrk, 32 connections, each run
# at most 30 s: distinct valid uploads first, then top-list requests on the filled lists;
# on SQLite, then on PostgreSQL with one service and with two services sharing the
# database (the 32 connections split over both; their rates added up, the worse p99 shown).
# The PostgreSQL cluster is a throwaway one with Debian's default settings (disk syncs on).
# Usage: bench/server/run.sh [BUILD_DIR] [SECONDS] [STORES]
#   (default build, 10 s a run, STORES "sqlite postgresql"; DB_CONNECTIONS=N sets each
#   service's --db-connections, default 16)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
stores=${3:-sqlite postgresql}
connections=32
wrkThreads=4
uploads=400000   # more than the runs can send, so no upload is a replay
serviceThreads=64
dbConnections=${DB_CONNECTIONS:-16}  # per service

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_paths"
here=$(cd "$(dirname "$0")" && pwd)
cluster="$here/../../tests/server/pg_cluster.sh"
work=$(mktemp -d)
pgDir=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "$pgDir" ] || "$cluster" stop "$pgDir" || true
  rm -rf "$work"
}
trap cleanup EXIT

"$gen" "$uploads" >"$work/uploads.txt"
# Every other upload for each of two services, so that they never send the same one.
awk 'NR % 2 == 1' "$work/uploads.txt" >"$work/uploads.a.txt"
awk 'NR % 2 == 0' "$work/uploads.txt" >"$work/uploads.b.txt"
printf '/highmath.php?name=TOP|%s&mode=%s\n' 10 1 20 1 30 1 10 5 20 5 30 5 10 9 20 9 30 9 10 13 20 13 30 13 \
  >"$work/toplists.txt"

# Starts a service on DB logging to LOG; its port in $port.
startService() {
  "$bin" --listen 127.0.0.1:0 --db "$1" --threads "$serviceThreads" --db-connections "$dbConnections" \
    --uploads-per-minute 0 >"$2" 2>&1 &
  pids+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$2")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "service did not start" >&2; cat "$2" >&2; exit 1; }
}

stopServices() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

# wrk on PORT with CONNS connections over the targets in PATHS; its full report.
wrkRun() {
  wrk -t"$wrkThreads" -c"$3" -d"${seconds}s" --latency -s "$here/paths.lua" "http://127.0.0.1:$1" -- "$2" "$wrkThreads"
}

summary() { grep -E 'Requests/sec|Latency  |99%|requests in|Non-2xx|Socket errors' || true; }

run() {  # LABEL PORT PATHS
  echo "== $1: $connections connections, $seconds s"
  wrkRun "$2" "$3" "$connections" | summary
}

runTwo() {  # LABEL PORT_A PATHS_A PORT_B PATHS_B
  echo "== $1: $connections connections over two services, $seconds s"
  wrkRun "$2" "$3" $((connections / 2)) >"$work/wrk.a" &
  local a=$!
  wrkRun "$4" "$5" $((connections / 2)) >"$work/wrk.b" &
  local b=$!
  wait "$a" "$b"
  for side in a b; do
    echo "-- service $side"
    summary <"$work/wrk.$side"
  done
  awk '/Requests\/sec/ { total += $2 } END { printf "   together: %.2f requests/sec\n", total }' "$work/wrk.a" "$work/wrk.b"
}

for store in $stores; do
  case "$store" in
  sqlite)
    echo "#### SQLite"
    startService "$work/scores.db" "$work/sqlite.log"
    run uploads "$port" "$work/uploads.txt"
    echo "rows stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"
    run "top lists" "$port" "$work/toplists.txt"
    stopServices
    ;;
  postgresql)
    pgDir=$(mktemp -d /tmp/sumsprint-bench-pg-XXXXXX)
    uri=$("$cluster" start "$pgDir" durable)
    echo "#### PostgreSQL, one service ($dbConnections connections to the database)"
    psql -q "$uri" -c 'CREATE DATABASE one' -c 'CREATE DATABASE two'
    one=${uri%/postgres}/one
    two=${uri%/postgres}/two
    startService "$one" "$work/pg1.log"
    run uploads "$port" "$work/uploads.txt"
    echo "rows stored: $(psql -tAc 'SELECT count(*) FROM scores' "$one")"
    run "top lists" "$port" "$work/toplists.txt"
    stopServices
    echo "#### PostgreSQL, two services on one database ($dbConnections connections each)"
    startService "$two" "$work/pg2a.log"
    portA=$port
    startService "$two" "$work/pg2b.log"
    portB=$port
    runTwo uploads "$portA" "$work/uploads.a.txt" "$portB" "$work/uploads.b.txt"
    echo "rows stored: $(psql -tAc 'SELECT count(*) FROM scores' "$two")"
    runTwo "top lists" "$portA" "$work/toplists.txt" "$portB" "$work/toplists.txt"
    stopServices
    "$cluster" stop "$pgDir"
    pgDir=""
    ;;
  *)
    echo "unknown store $store" >&2
    exit 2
    ;;
  esac
done
