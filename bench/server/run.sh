#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Throughput and latency of the highscore service on loopback with wrk, beside Debian's
# nginx serving the same top-list page from a file (the anchor, measured in the same run
# with as many worker processes as the service has I/O threads). Each wrk run lasts
# SECONDS; the whole run stops by itself.
#   top lists, 32 and 1,000 connections: service and nginx, as a ratio
#   uploads (distinct, valid), 32 connections
#   both again while 200 connections from 127.0.1.1-50 trickle header bytes
# then, with "postgresql" in STORES, uploads and top lists on a throwaway PostgreSQL
# cluster (disk syncs on) with one service and with two sharing the database.
# Usage: bench/server/run.sh [BUILD_DIR] [SECONDS] [STORES]
#   (default build, 10 s a run, STORES "sqlite"; WORKERS=N sets the service's --threads and
#   nginx's worker_processes, default 4; DB_CONNECTIONS=N each service's --db-connections)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
stores=${3:-sqlite}
workers=${WORKERS:-4}
wrkThreads=4
uploads=600000   # more than the runs can send, so no upload is a replay
trickling=200
dbConnections=${DB_CONNECTIONS:-16}  # per service

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_paths"
trickle="$build/bin/server_bench_trickle"
here=$(cd "$(dirname "$0")" && pwd)
cluster="$here/../../tests/server/pg_cluster.sh"
# shellcheck source=bench/server/common.sh
. "$here/common.sh"

"$gen" "$uploads" >"$work/uploads.txt"
split -n l/2 -d "$work/uploads.txt" "$work/uploads.part."   # one half for each upload run
awk 'NR % 2 == 1' "$work/uploads.txt" >"$work/uploads.a.txt"
awk 'NR % 2 == 0' "$work/uploads.txt" >"$work/uploads.b.txt"
printf '/highmath.php?name=TOP|%s&mode=%s\n' 10 1 >"$work/toplist.txt"
printf '/highmath.php?name=TOP|%s&mode=%s\n' 10 1 20 1 30 1 10 5 20 5 30 5 10 9 20 9 30 9 10 13 20 13 30 13 \
  >"$work/toplists.txt"

stopServices() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

# wrk on PORT with CONNS connections over the targets in PATHS; its full report.
wrkRun() {
  wrk -t"$wrkThreads" -c"$3" -d"${seconds}s" --timeout 10s --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$1" -- "$2" "$wrkThreads"
}

summary() { grep -E 'Requests/sec|Latency  |99%|requests in|Non-2xx|Socket errors' || true; }

run() {  # LABEL PORT PATHS CONNS OUT
  echo "== $1: $4 connections, $seconds s"
  wrkRun "$2" "$3" "$4" >"$5"
  summary <"$5"
}

runTwo() {  # LABEL PORT_A PATHS_A PORT_B PATHS_B
  echo "== $1: 32 connections over two services, $seconds s"
  wrkRun "$2" "$3" 16 >"$work/wrk.a" &
  local a=$!
  wrkRun "$4" "$5" 16 >"$work/wrk.b" &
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
    echo "#### SQLite against nginx ($workers I/O threads, $workers nginx workers, wrk $wrkThreads threads)"
    startService "$work/scores.db" "$work/sqlite.log" --db-connections "$dbConnections"
    run "uploads (service)" "$port" "$work/uploads.part.00" 32 "$work/up32"
    echo "rows stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"
    curl -sf -o "$work/page.html" "http://127.0.0.1:$port/highmath.php?name=TOP|10&mode=1"
    startNginx "$work/page.html" /highmath.php "text/html; charset=windows-1252" no-cache
    echo "page: $(wc -c <"$work/page.html") bytes, the same from both"
    run "top list (nginx)" "$nginxPort" "$work/toplist.txt" 32 "$work/ng32"
    run "top list (service)" "$port" "$work/toplist.txt" 32 "$work/sv32"
    run "top list (nginx)" "$nginxPort" "$work/toplist.txt" 1000 "$work/ng1000"
    run "top list (service)" "$port" "$work/toplist.txt" 1000 "$work/sv1000"
    run "all twelve top lists (service)" "$port" "$work/toplists.txt" 32 "$work/all32"
    echo "== while $trickling connections trickle header bytes"
    "$trickle" "$port" "$trickling" $((2 * seconds + 5)) >"$work/trickle.out" &
    tricklePid=$!
    sleep 2
    run "top list (service, trickled)" "$port" "$work/toplist.txt" 32 "$work/tr32"
    run "uploads (service, trickled)" "$port" "$work/uploads.part.01" 32 "$work/trup32"
    wait "$tricklePid" || true
    cat "$work/trickle.out"
    echo "rows stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"
    echo
    echo "#### Summary (service / nginx)"
    printf '%-44s %12s %10s %8s\n' "run" "requests/s" "p99 ms" "ratio"
    printf '%-44s %12s %10s %8s\n' "top list, 32 connections, nginx" "$(rateOf "$work/ng32")" "$(p99Of "$work/ng32")" "1.00"
    printf '%-44s %12s %10s %8s\n' "top list, 32 connections, service" "$(rateOf "$work/sv32")" "$(p99Of "$work/sv32")" \
      "$(ratio "$(rateOf "$work/sv32")" "$(rateOf "$work/ng32")")"
    printf '%-44s %12s %10s %8s\n' "top list, 1000 connections, nginx" "$(rateOf "$work/ng1000")" "$(p99Of "$work/ng1000")" "1.00"
    printf '%-44s %12s %10s %8s\n' "top list, 1000 connections, service" "$(rateOf "$work/sv1000")" "$(p99Of "$work/sv1000")" \
      "$(ratio "$(rateOf "$work/sv1000")" "$(rateOf "$work/ng1000")")"
    printf '%-44s %12s %10s %8s\n' "top list, 32 conn., 200 trickling, service" "$(rateOf "$work/tr32")" "$(p99Of "$work/tr32")" \
      "$(ratio "$(rateOf "$work/tr32")" "$(rateOf "$work/ng32")")"
    printf '%-44s %12s %10s %8s\n' "uploads, 32 connections" "$(rateOf "$work/up32")" "$(p99Of "$work/up32")" "1.00"
    printf '%-44s %12s %10s %8s\n' "uploads, 32 conn., 200 trickling" "$(rateOf "$work/trup32")" "$(p99Of "$work/trup32")" \
      "$(ratio "$(rateOf "$work/trup32")" "$(rateOf "$work/up32")")"
    echo "(ratios of top lists to nginx's run with as many connections, of uploads to the untrickled uploads)"
    stopServices
    ;;
  postgresql)
    pgDir=$(mktemp -d /tmp/sumsprint-bench-pg-XXXXXX)
    uri=$("$cluster" start "$pgDir" durable)
    echo "#### PostgreSQL, one service ($dbConnections connections to the database)"
    psql -q "$uri" -c 'CREATE DATABASE one' -c 'CREATE DATABASE two'
    one=${uri%/postgres}/one
    two=${uri%/postgres}/two
    startService "$one" "$work/pg1.log" --db-connections "$dbConnections"
    run uploads "$port" "$work/uploads.txt" 32 "$work/pgup"
    echo "rows stored: $(psql -tAc 'SELECT count(*) FROM scores' "$one")"
    run "top lists" "$port" "$work/toplists.txt" 32 "$work/pgtop"
    stopServices
    echo "#### PostgreSQL, two services on one database ($dbConnections connections each)"
    startService "$two" "$work/pg2a.log" --db-connections "$dbConnections"
    portA=$port
    startService "$two" "$work/pg2b.log" --db-connections "$dbConnections"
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
