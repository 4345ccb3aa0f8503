#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service at many rounds, in one run: for each size an SQLite file (and a PostgreSQL
# cluster) of that many rounds of 1,000 players stored in bulk before the board tables,
# then the service started on it (the migration builds the boards, timed from its log) and
# started again (start-up to the first top list), with, for each size and beside anchors
# measured in the same run:
#   - start-up and migration beside a full scan of the table by the sqlite3 shell;
#   - RSS after start-up;
#   - cold builds (the first request after the start) of the site's pages beside the
#     style sheet's, medians over COLD_STARTS starts;
#   - the week board and the game's top list under wrk, 32 connections, each beside nginx
#     serving the same bytes from a file;
#   - uploads per second at 32 connections beside an empty store's (an empty SQLite file, or
#     an empty database in the same PostgreSQL cluster, started beside each size and taking
#     turns with it), and uploads all of one mode and points value (ties of each other on the
#     same count rows) beside those.
# Every wrk run lasts SECONDS. The reads (week board, top list and their nginx anchors) are
# measured first, REPEATS times in turn, the service first in odd turns and nginx first in
# even ones; then the uploads, in turn with the empty store. Each figure is the median of
# its runs; the top list's ratio is also given per turn (the median of the turns' ratios,
# and their lowest and highest), since the machine's load drifts between turns. The whole
# run stops by itself.
# Usage: bench/server/scale.sh [BUILD_DIR] [SECONDS] [SQLITE_SIZES] [PG_SIZES]
#   defaults: build 5 "100000 1000000 10000000" "100000 1000000"   (WORKERS=N: --threads, default 4;
#   PG_SHARED_BUFFERS: the cluster's shared_buffers, default 2GB; REPEATS: runs of each wrk
#   figure, the median shown, default 3; COLD_STARTS: starts whose cold builds give the
#   medians, default 5; SCALE_FILES: a folder whose sN.v3.db, files of N rounds made by
#   server_bench_rounds_db --before-boards, are copied instead of stored again);
#   an empty SIZES leaves that store out
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
sqliteSizes=${3-100000 1000000 10000000}
pgSizes=${4-100000 1000000}
workers=${WORKERS:-4}
repeats=${REPEATS:-3}
coldStarts=${COLD_STARTS:-5}
pgSharedBuffers=${PG_SHARED_BUFFERS:-2GB}
wrkThreads=4
players=1000
generateLimit=600   # seconds a size may take to store; a larger one is left out

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_rounds_db"
paths="$build/bin/server_bench_paths"
here=$(cd "$(dirname "$0")" && pwd)
cluster="$here/../../tests/server/pg_cluster.sh"
pgBin=${SUMSPRINT_PG_BIN:-/usr/lib/postgresql/15/bin}
# shellcheck source=bench/server/common.sh
. "$here/common.sh"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
stopServices() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
# Polls the game's top list on PORT every ms from when it reads the service's pid on stdin
# until it answers 200, and prints the seconds that took ("none" once the service ended). Ready once it printed "ready": its own start
# (tens of ms) is not in the figure, nor is a process per try.
startPoll='import socket, sys, time
port = int(sys.argv[1])
print("ready", flush=True)
pid = int(sys.stdin.readline())
t0 = time.monotonic()
def alive():
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
ask = b"GET /highmath.php?name=TOP|10&mode=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
while alive():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            c.sendall(ask)
            if c.recv(12) == b"HTTP/1.1 200":
                print("%.4f" % (time.monotonic() - t0), flush=True)
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.001)
print("none", flush=True)'
# Starts the service on DB and waits until the game's top list answers; seconds taken in $startup.
startTimed() {
  local db=$1 log=$2 ready
  port=$(freePort)   # known before the start: the poll begins with it
  coproc startPoller { python3 -c "$startPoll" "$port"; }
  read -r ready <&"${startPoller[0]}"
  "$bin" --listen "127.0.0.1:$port" --db "$db" --threads "$workers" --uploads-per-minute 0 \
    --max-connections-per-address 0 >"$log" 2>&1 &
  pids+=($!)
  echo "$!" >&"${startPoller[1]}"
  read -r startup <&"${startPoller[0]}"
  wait "$startPoller_PID" 2>/dev/null || true
  [ "$startup" != none ] || { echo "service did not start" >&2; cat "$log" >&2; exit 1; }
}
rssMb() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/${pids[-1]}/status"; }
coldMs() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port$1" | awk '{ printf "%.1f", $1 * 1000 }'; }
# CPU time in clock ticks used so far by the process PID and its children still running
# (nginx's workers), every thread included.
cpuTicks() {
  local pid=$1 kids
  # cat goes on past a process that ended meanwhile; the name in parentheses may hold blanks.
  kids=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$pid" '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); if (f[2] == p) print $1 }')
  # shellcheck disable=SC2086 # a list of pids
  for p in "$pid" $kids; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}
wrkOn() {  # PORT TARGET-FILE REPORT [PID: its CPU ticks during the run in REPORT.cpu]
  local before=0
  [ -z "${4:-}" ] || before=$(cpuTicks "$4")
  wrk -t"$wrkThreads" -c32 -d"${seconds}s" --timeout 10s --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$1" -- "$2" "$wrkThreads" >"$3"
  [ -z "${4:-}" ] || echo $(( $(cpuTicks "$4") - before )) >"$3.cpu"
}
ticksPerSecond=$(getconf CLK_TCK)
# Requests answered per CPU second of the server in a wrk report with its .cpu file: what
# the machine's load changes far less than the requests per second.
perCpuOf() {
  awk -v t="$(cat "$1.cpu")" -v hz="$ticksPerSecond" '/requests in/ { n = $1 } END { printf "%.0f", (t > 0 ? n * hz / t : 0) }' "$1"
}

"$paths" 2000000 >"$work/uploads.txt"
"$paths" 2000000 one-bucket >"$work/one-bucket.txt"
printf '%s\n' "/?period=week&n=30" >"$work/week.txt"
printf '%s\n' "/highmath.php?name=TOP|10&mode=1" >"$work/top.txt"
pages=("/?period=week&n=30" "/?period=day&n=30" "/" "/api/top?mode=1&n=30&period=week" "/player/player7")
sliceLines=50000  # upload targets a run may use: more than 5 s of uploads at any rate seen
uploadSlice=0
uploadsOn() {  # PORT REPORT: fresh upload targets for each run
  uploadSlice=$((uploadSlice + 1))
  sed -n "$(( (uploadSlice - 1) * sliceLines + 1 )),$(( uploadSlice * sliceLines ))p" "$work/uploads.txt" >"$work/up.$uploadSlice.txt"
  wrkOn "$1" "$work/up.$uploadSlice.txt" "$2"
}
oneBucketSlice=0
oneBucketOn() {  # PORT REPORT
  oneBucketSlice=$((oneBucketSlice + 1))
  sed -n "$(( (oneBucketSlice - 1) * sliceLines + 1 )),$(( oneBucketSlice * sliceLines ))p" "$work/one-bucket.txt" >"$work/one.$oneBucketSlice.txt"
  wrkOn "$1" "$work/one.$oneBucketSlice.txt" "$2"
}

results="$work/results.txt"
: >"$results"
# One size on one store: NAME DB.
measure() {
  local name=$1 db=$2 rounds=$3 migrate
  startTimed "$db" "$work/$name.first.log"
  # every migration's seconds together
  migrate=$(sed -n 's/.*migrated to schema [0-9]* in \([0-9.]*\) s.*/\1/p' "$work/$name.first.log" |
    awk '{ s += $1 } END { if (NR) printf "%.1f", s }')
  local styles=() builds=() starts=() start i
  for start in $(seq "$coldStarts"); do
    stopServices
    startTimed "$db" "$work/$name.log"
    starts+=("$startup")
    # Connections of the read pool opened first: a cold build is an answer not cached, not a process just started.
    coldMs /player/nobody >/dev/null
    coldMs /style.css >/dev/null
    styles+=("$(coldMs /style.css)")
    i=0
    for p in "${pages[@]}"; do builds[i]="${builds[i]:-} $(coldMs "$p")"; i=$((i + 1)); done
  done
  local rss; rss=$(rssMb)
  local service=$port servicePid=${pids[-1]}
  local style; style=$(median "${styles[@]}")
  startup=$(median "${starts[@]}")
  local cold=() b
  # shellcheck disable=SC2086 # each entry is a list of the starts' figures
  for b in "${builds[@]}"; do cold+=("$(median $b)"); done
  # An empty store beside, taking turns with this one: both see the same load of the machine.
  local emptyPort=""
  startTimed "$emptyDb" "$work/$name.empty.log"
  emptyPort=$port
  port=$service
  curl -s -o "$work/week.html" "http://127.0.0.1:$service/?period=week&n=30"
  curl -s -o "$work/top.html" "http://127.0.0.1:$service$(cat "$work/top.txt")"
  # nginx beside the service, idle while the service is measured and the other way round;
  # each pair REPEATS times in turn, and the medians taken. Reads first: uploads leave the
  # database work to do afterwards (dirty buffers, vacuum) that would weigh on them.
  work=$work/nginx-week startNginx "$work/week.html" / "text/html; charset=utf-8" max-age=1
  local nginxWeek=$nginxPort
  work=$work/nginx-top startNginx "$work/top.html" /highmath.php "text/html; charset=windows-1252" no-cache
  local nginxTop=$nginxPort nginxTopPid=${pids[-1]}
  local k
  for k in $(seq "$repeats"); do
    if (( k % 2 )); then
      wrkOn "$service" "$work/week.txt" "$work/$name.week.$k.wrk"
      wrkOn "$nginxWeek" "$work/week.txt" "$work/$name.nginx.$k.wrk"
      wrkOn "$service" "$work/top.txt" "$work/$name.top.$k.wrk" "$servicePid"
      wrkOn "$nginxTop" "$work/top.txt" "$work/$name.nginx-top.$k.wrk" "$nginxTopPid"
    else
      wrkOn "$nginxWeek" "$work/week.txt" "$work/$name.nginx.$k.wrk"
      wrkOn "$service" "$work/week.txt" "$work/$name.week.$k.wrk"
      wrkOn "$nginxTop" "$work/top.txt" "$work/$name.nginx-top.$k.wrk" "$nginxTopPid"
      wrkOn "$service" "$work/top.txt" "$work/$name.top.$k.wrk" "$servicePid"
    fi
  done
  for k in $(seq "$repeats"); do
    uploadsOn "$service" "$work/$name.up.$k.wrk"
    oneBucketOn "$service" "$work/$name.one.$k.wrk"
    uploadsOn "$emptyPort" "$work/$name.empty.$k.wrk"
  done
  stopServices
  echo "$name $rounds ${migrate:-0} $startup $rss $style ${cold[*]} $(medianOf week) $(medianOf week p99) $(medianOf top) $(medianOf up) $(medianOf nginx) $anchor $(medianOf one) $(medianOf nginx-top) $(medianOf empty) $(turnRatios top nginx-top) $(medianOf top cpu) $(medianOf nginx-top cpu) $(turnRatios top nginx-top cpu)" >>"$results"
  tail -1 "$results"
}
# The ratios of the turns' figures of kind A to kind B of $name (with cpu: requests per CPU
# second): their median, lowest and highest.
turnRatios() {
  local k
  local of=rateOf
  [ "${3:-}" != cpu ] || of=perCpuOf
  for k in $(seq "$repeats"); do ratio "$($of "$work/$name.$1.$k.wrk")" "$($of "$work/$name.$2.$k.wrk")"; echo; done |
    sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f %.2f", m, v[1], v[NR] }'
}
# The median over the repeats of one kind of wrk report of $name: requests a second, with
# p99 its p99, with cpu the requests per CPU second of the server.
medianOf() {
  local k
  for k in $(seq "$repeats"); do
    case "${2:-}" in
      p99) p99Of "$work/$name.$1.$k.wrk"; echo ;;
      cpu) perCpuOf "$work/$name.$1.$k.wrk"; echo ;;
      *) rateOf "$work/$name.$1.$k.wrk" ;;
    esac
  done | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
chmod a+rx "$work"   # nginx's workers (and the cluster) run as unprivileged users

for n in $sqliteSizes; do
  t0=$(now)
  if [ -n "${SCALE_FILES:-}" ] && [ -f "$SCALE_FILES/s$n.v3.db" ]; then
    cp "$SCALE_FILES/s$n.v3.db" "$work/s$n.db"
  elif ! timeout "$generateLimit" "$gen" --before-boards "$work/s$n.db" "$n" "$players"; then
    echo "sqlite $n: not stored within $generateLimit s, left out"; rm -f "$work/s$n.db"*; continue
  fi
  echo "sqlite $n: stored in $(since "$t0") s, $(du -m "$work/s$n.db" | cut -f1) MB"
  t0=$(now)
  sqlite3 "$work/s$n.db" "SELECT count(*), sum(points), sum(time_ms) FROM scores" >/dev/null
  anchor=$(since "$t0")
  emptyDb="$work/sqlite-$n.empty.db"
  measure "sqlite-$n" "$work/s$n.db" "$n"
  rm -f "$work/s$n.db"*
done

if [ -n "$pgSizes" ]; then
  pgDir="$work/pg"
  chmod a+rx "$work"   # the cluster runs as an unprivileged user
  uri=$("$cluster" start "$pgDir")
  psql() { "$pgBin/psql" -X -q -v ON_ERROR_STOP=1 "$uri" "$@"; }
  # Buffers sized for the indexes, as a primary for many rounds is set up (the default
  # 128 MB holds less than the indexes of a million rounds).
  psql -c "ALTER SYSTEM SET shared_buffers = '$pgSharedBuffers'"
  "$cluster" halt "$pgDir"
  "$cluster" resume "$pgDir"
  # The schema first, for the bulk load below to replace.
  startTimed "$uri" "$work/pg-schema.log"
  stopServices
  for n in $pgSizes; do
    # The empty store beside this size: a database of its own in the same cluster.
    psql -c "DROP DATABASE IF EXISTS empty_store" -c "CREATE DATABASE empty_store"
    emptyDb="${uri%/*}/empty_store"
    # The schema before the boards, the sharded counts and the hidden spellings of blocked
    # names, then the rounds in bulk: the service's start migrates.
    t0=$(now)
    psql -c "TRUNCATE scores, score_counts, score_bucket_counts, board_best, board_counts, board_bucket_counts, players;
      DROP TABLE player_charts, player_chart_points, player_records;
      DROP TRIGGER scores_chart_added ON scores; DROP TRIGGER scores_chart_removed ON scores;
      DROP FUNCTION scores_chart_added, scores_chart_removed;
      DROP VIEW name_block_keys; DROP FUNCTION name_block_key(bytea);
      DROP TRIGGER blocked_forms_added ON blocked_names; DROP TRIGGER blocked_forms_removed ON blocked_names;
      DROP TABLE score_tie_counts;
      ALTER TABLE score_counts DROP COLUMN shard, ADD PRIMARY KEY (mode, points);
      ALTER TABLE score_bucket_counts DROP COLUMN shard, ADD PRIMARY KEY (mode, bucket);
      CREATE INDEX scores_received ON scores (mode, received_ms); CREATE INDEX scores_name ON scores (name, mode);
      DROP TABLE blocked_forms, board_best, board_counts, board_bucket_counts, players CASCADE;
      DROP TRIGGER scores_board_added ON scores; DROP TRIGGER scores_board_removed ON scores;
      DROP TRIGGER scores_board_changed ON scores;
      DROP INDEX scores_day, scores_week, scores_name_received;
      DROP FUNCTION scores_board_added, scores_board_removed, scores_board_changed, blocked_board_added,
        blocked_board_removed, blocked_forms_added, blocked_forms_removed, board_best_added, board_best_removed,
        board_best_changed;
      UPDATE schema_version SET version = 3;
      INSERT INTO scores (mode, name, points, rights, wrongs, time_ms, key, received_ms)
        SELECT 1 + 4 * (i % 4), convert_to('player' || (i % $players), 'UTF8'), 1 + (i * 7919) % 19000, 21, 1,
               6000 + (i * 31) % 14000, 'bench-' || i,
               (extract(epoch FROM now()) * 1000)::bigint - 1209600000 + 1209600000 * i / $n
        FROM generate_series(0::bigint, $n - 1) AS g(i);
      INSERT INTO score_counts SELECT mode, points, count(*) FROM scores GROUP BY 1, 2;
      INSERT INTO score_bucket_counts SELECT mode, points / 100, count(*) FROM scores GROUP BY 1, 2;"
    psql -c "VACUUM ANALYZE"
    echo "postgresql $n: stored in $(since "$t0") s"
    t0=$(now)
    psql -c "SELECT count(*), sum(points), sum(time_ms) FROM scores" >/dev/null
    anchor=$(since "$t0")
    measure "postgresql-$n" "$uri" "$n"
  done
fi

echo
echo "#### Summary ($workers I/O threads, wrk 32 connections for $seconds s, $repeats turns; an empty store beside each size; load at the end $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-20s %10s %8s %9s %7s %6s | %-48s | %9s %9s %7s %8s | %9s %8s %7s %17s | %9s %9s %7s %9s %7s\n' store rounds migrate start/s "start/scan" RSS/MB \
  "cold ms (/ style): week, day, /, api week, player" "nginx/s" "week/s" "/nginx" "p99 ms" "nginx/s" "top/s" "/nginx" \
  "turns (low-high)" "empty/s" "uploads/s" "/empty" "1-bucket" "/spread"
while read -r name rounds migrate startup rss style c1 c2 c3 c4 c5 week p99 top up nginx scan one nginxTop empty turn low high \
  topCpu nginxCpu cpuTurn cpuLow cpuHigh; do
  r() { ratio "$1" "$style"; }
  printf '%-20s %10s %8s %9s %7s %6s | %-48s | %9s %9s %7s %8s | %9s %8s %7s %17s | %9s %9s %7s %9s %7s\n' "$name" "$rounds" "$migrate" \
    "$startup" "$(ratio "$startup" "$scan")" "$rss" \
    "$c1 ($(r "$c1")), $c2 ($(r "$c2")), $c3 ($(r "$c3")), $c4 ($(r "$c4")), $c5 ($(r "$c5")); style $style" \
    "$nginx" "$week" "$(ratio "$week" "$nginx")" "$p99" "$nginxTop" "$top" "$(ratio "$top" "$nginxTop")" \
    "$turn ($low-$high)" "$empty" "$up" "$(ratio "$up" "$empty")" "$one" "$(ratio "$one" "$up")"
done <"$results"
echo "cold: the first request of each page after a start (median of $coldStarts starts), beside the style sheet's:"
echo "  week ${pages[0]}, day ${pages[1]}, / ${pages[2]}, api week ${pages[3]}, player ${pages[4]}"
echo
echo "#### The game's top list per CPU second of the server (requests answered / its CPU time, medians of the turns)"
printf '%-20s %12s %12s %7s %17s\n' store "service" "nginx" "/nginx" "turns (low-high)"
while read -r name _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ topCpu nginxCpu cpuTurn cpuLow cpuHigh; do
  printf '%-20s %12s %12s %7s %17s\n' "$name" "$topCpu" "$nginxCpu" "$(ratio "$topCpu" "$nginxCpu")" "$cpuTurn ($cpuLow-$cpuHigh)"
done <"$results"
