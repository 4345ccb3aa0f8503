#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throwaway PostgreSQL cluster for the service's tests and benchmarks, on a free
# loopback port, its socket and data inside one folder, run by a non-root user.
#   pg_cluster.sh start DIR [durable]   creates DIR afresh (its parent must be open to the
#                                       cluster's user) and the cluster, starts it, prints
#                                       its URI and writes it to DIR/uri
#   pg_cluster.sh stop DIR              stops the cluster and removes DIR
#   pg_cluster.sh halt DIR              stops the cluster, keeps its data
#   pg_cluster.sh resume DIR            starts the halted cluster on the same port
# Without "durable" the cluster skips disk syncs (a test cluster needs no crash safety).
set -euo pipefail
bin=${SUMSPRINT_PG_BIN:-/usr/lib/postgresql/15/bin}
action=${1:?usage: pg_cluster.sh start|stop|halt|resume DIR}
dir=${2:?usage: pg_cluster.sh start|stop|halt|resume DIR}
mode=${3:-}
startWaitSeconds=30

# PostgreSQL refuses to run as root: run it as the package's user, else as nobody.
asUser=()
if [ "$(id -u)" -eq 0 ]; then
  user=postgres
  id -u "$user" >/dev/null 2>&1 || user=nobody
  asUser=(runuser -u "$user" --)
fi

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

startServer() {
  "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$startWaitSeconds" \
    -o "-p $(cat "$dir/port")" start >/dev/null
}

case "$action" in
start)
  # A cluster left behind by an interrupted run goes first.
  if [ -f "$dir/data/postmaster.pid" ]; then
    "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  [ ${#asUser[@]} -eq 0 ] || chown "$user" "$dir"
  chmod 700 "$dir"
  "${asUser[@]}" "$bin/initdb" -D "$dir/data" -U sumsprint -A trust -E UTF8 --locale=C.UTF-8 -N >/dev/null
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = '$dir'"
    echo "max_connections = 200"
    if [ "$mode" != durable ]; then
      echo "fsync = off"
      echo "full_page_writes = off"
    fi
  } >>"$dir/data/postgresql.conf"
  [ ${#asUser[@]} -eq 0 ] || chown "$user" "$dir/data/postgresql.conf"
  # The free port may be taken before the server binds it: then try another.
  for attempt in 1 2 3; do
    freePort >"$dir/port"
    if startServer; then break; fi
    [ "$attempt" -lt 3 ] || { cat "$dir/server.log" >&2; exit 1; }
  done
  echo "postgresql://sumsprint@127.0.0.1:$(cat "$dir/port")/postgres" | tee "$dir/uri"
  ;;
halt)
  "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  ;;
resume)
  startServer
  ;;
stop)
  if [ -f "$dir/data/postmaster.pid" ]; then
    "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "pg_cluster.sh: unknown action $action" >&2
  exit 2
  ;;
esac
