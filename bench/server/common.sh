# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the service's benchmark scripts (sourced): starting the service and the nginx
# anchor, and reading wrk's reports. Expects $bin, $work, $workers and the array pids.

# Starts a service on DB logging to LOG, with further arguments after them; its port in $port.
startService() {
  local db=$1 log=$2
  shift 2
  "$bin" --listen 127.0.0.1:0 --db "$db" --threads "$workers" --uploads-per-minute 0 \
    --max-connections-per-address 0 "$@" >"$log" 2>&1 &
  pids+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "service did not start" >&2; cat "$log" >&2; exit 1; }
}

# nginx on a free port with as many workers as the service has I/O threads, serving FILE
# at PATH (any query) as TYPE with Cache-Control CACHE; its port in $nginxPort.
startNginx() {
  local file=$1 path=$2 type=$3 cache=$4
  mkdir -p "$work/nginx/root"
  chmod a+rx "$work" "$work/nginx" "$work/nginx/root"   # nginx workers run as an unprivileged user
  cp "$file" "$work/nginx/root/page"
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

# Requests per second and p99 in ms of a wrk report; the ratio of two numbers.
rateOf() { awk '/Requests\/sec/ { print $2 }' "$1"; }
p99Of() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.2f", v * f }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
