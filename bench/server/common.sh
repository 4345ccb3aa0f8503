# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the service's benchmark scripts (sourced): the run's folder and its clean-up,
# starting the service and the nginx anchor, running wrk and reading its reports. Expects
# $bin, $workers, $seconds, $wrkThreads and $here, and $cluster where a script starts a
# PostgreSQL cluster (its folder then in $pgDir).

# shellcheck source=tests/support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/common.sh"

# The run's folder ($work) and the processes started ($pids): all ended and removed at the
# exit, with the cluster in $pgDir; KEEP_WORK=1 keeps the folder.
work=$(mktemp -d)
pgDir=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "$pgDir" ] || "$cluster" stop "$pgDir" >/dev/null || true
  [ -z "${KEEP_WORK:-}" ] && rm -rf "$work" || echo "kept $work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# Starts a service on DB logging to LOG, with further arguments after them; its port in $port.
startService() {
  local db=$1 log=$2
  shift 2
  "$bin" --listen 127.0.0.1:0 --db "$db" --threads "$workers" --uploads-per-minute 0 \
    --max-connections-per-address 0 "$@" >"$log" 2>&1 &
  pids+=($!)
  port=$(servicePortFrom "$log" 100) || { echo "service did not start" >&2; cat "$log" >&2; exit 1; }
}

# nginx on a free port with as many workers as the service has I/O threads, serving FILE
# at PATH (any query) as TYPE with Cache-Control CACHE; its port in $nginxPort.
startNginx() {
  local file=$1 path=$2 type=$3 cache=$4
  mkdir -p "$work/nginx/root"
  chmod a+rx "$work" "$work/nginx" "$work/nginx/root"   # nginx workers run as an unprivileged user
  cp "$file" "$work/nginx/root/page"
  nginxPort=$(freePort)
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
    location = $path { default_type "$type"; add_header Cache-Control $cache; try_files /page =404; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" 2>"$work/nginx/start.log" &
  pids+=($!)
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$nginxPort$path" && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2; cat "$work/nginx/start.log" >&2; exit 1
}

# wrk on TARGET at PORT, 32 connections for $seconds s, with the request header HEADER when
# given; its report in $work/NAME.wrk (TARGET in $work/NAME.paths), the main lines shown.
runWrk() {  # NAME PORT TARGET [HEADER]
  printf '%s\n' "$3" >"$work/$1.paths"
  local header=()
  [ -n "${4:-}" ] && header=(-H "$4")
  echo "== $1: $3, 32 connections, $seconds s ($(curl -s "${header[@]}" -o /dev/null -w '%{http_code}, %{size_download} bytes' "http://127.0.0.1:$2$3"))"
  wrk -t"$wrkThreads" -c32 -d"${seconds}s" --timeout 10s --latency -s "$here/paths.lua" "${header[@]}" \
    "http://127.0.0.1:$2" -- "$work/$1.paths" "$wrkThreads" >"$work/$1.wrk"
  grep -E 'Requests/sec|Transfer/sec|99%|Non-2xx|Socket errors' "$work/$1.wrk" || true
}

# Requests per second and p99 in ms of a wrk report; the ratio of two numbers.
rateOf() { awk '/Requests\/sec/ { print $2 }' "$1"; }
p99Of() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.2f", v * f }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
