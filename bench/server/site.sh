#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The leaderboard site's pages under wrk on loopback, with ROUNDS rounds (default 100,000)
# in an SQLite database: `/`, a period board and a player page, each at 32 connections,
# beside two anchors measured in the same run: the game's top list from the same service
# (`/highmath.php?name=TOP|10&mode=1`) and Debian's nginx serving the page of `/` from a
# file (as many workers as the service has I/O threads). Each wrk run lasts SECONDS; the
# whole run stops by itself. The pages are also fetched gzipped (as browsers ask), and
# Lighthouse (bench/server/lighthouse, pinned) scores `/`, a player page and a search page
# in Debian's chromium, as a phone and as a desktop; LIGHTHOUSE=0 leaves it out.
# Usage: bench/server/site.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (WORKERS=N: --threads, default 4)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
rounds=${3:-100000}
workers=${WORKERS:-4}
wrkThreads=4

bin="$build/bin/sumsprint-highscore"
gen="$build/bin/server_bench_rounds_db"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/server/common.sh
. "$here/common.sh"

"$gen" "$work/scores.db" "$rounds"
echo "rounds stored: $(sqlite3 "$work/scores.db" 'SELECT count(*) FROM scores')"

startService "$work/scores.db" "$work/service.log"

curl -sf -o "$work/index.html" "http://127.0.0.1:$port/"
startNginx "$work/index.html" / "text/html; charset=utf-8" max-age=1

runWrk nginx "$nginxPort" "/"
runWrk toplist "$port" "/highmath.php?name=TOP|10&mode=1"
runWrk board "$port" "/"
runWrk day "$port" "/?n=30&period=day"
runWrk week "$port" "/?mode=5&n=20&period=week"
runWrk player "$port" "/player/player7"
runWrk api "$port" "/api/top?mode=1&n=30&period=week"
runWrk search "$port" "/search?q=player1"
runWrk board-gzip "$port" "/" "Accept-Encoding: gzip"
runWrk player-gzip "$port" "/player/player7" "Accept-Encoding: gzip"

echo
echo "#### Summary ($rounds rounds, $workers I/O threads; ratios to nginx serving / from a file, and to the game's top list)"
printf '%-40s %12s %9s %10s %12s\n' "run" "requests/s" "p99 ms" "/ nginx" "/ top list"
for r in nginx toplist board day week player api search board-gzip player-gzip; do
  printf '%-40s %12s %9s %10s %12s\n' "$r: $(head -1 "$work/$r.paths")" "$(rateOf "$work/$r.wrk")" "$(p99Of "$work/$r.wrk")" \
    "$(ratio "$(rateOf "$work/$r.wrk")" "$(rateOf "$work/nginx.wrk")")" "$(ratio "$(rateOf "$work/$r.wrk")" "$(rateOf "$work/toplist.wrk")")"
done

if [ "${LIGHTHOUSE:-1}" != 0 ]; then
  "$here/../../scripts/site-checkers" --bench >/dev/null
  lh="$here/lighthouse/node_modules/lighthouse/cli/index.js"
  flags="--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync"
  [ "$(id -u)" -eq 0 ] && flags="$flags --no-sandbox"  # chromium refuses root with its sandbox
  reports=()
  for page in "board /" "player /player/player7" "search /search?q=player1"; do
    set -- $page
    for form in mobile desktop; do
      preset=(); [ "$form" = desktop ] && preset=(--preset=desktop)
      profile=$(mktemp -d -p "$work")
      CHROME_PATH=$(command -v chromium) timeout -k 5 180 node "$lh" "http://127.0.0.1:$port$2" "${preset[@]}" \
        --only-categories=performance,accessibility,best-practices,seo --output=json \
        --output-path="$work/lh-$1-$form.json" --chrome-flags="$flags --user-data-dir=$profile" --quiet \
        || echo "lighthouse failed on $2 ($form)"
      reports+=("$work/lh-$1-$form.json")
    done
  done
  echo
  echo "#### Lighthouse 12.2.3 ($rounds rounds; mobile: its phone emulation and throttling; desktop preset)"
  node "$here/lighthouse/report.mjs" "${reports[@]}"
fi
