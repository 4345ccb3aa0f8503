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
#   pg_cluster.sh end DIR [kill]        ends every process working in DIR, backends left
#                                       without their postmaster included: SIGTERM, then
#                                       SIGKILL for those alive 2 s later ("kill": SIGKILL at
#                                       once); names each on stderr; exits 1 when it found any
# Without "durable" the cluster skips disk syncs (a test cluster needs no crash safety).
# "stop" and "start" end every process of an old cluster in DIR before removing it.
set -euo pipefail
# shellcheck source=tests/support/common.sh
. "$(cd "$(dirname "$0")" && pwd)/../support/common.sh"
bin=${SUMSPRINT_PG_BIN:-/usr/lib/postgresql/15/bin}
usage="usage: pg_cluster.sh start|stop|halt|resume|end DIR"
action=${1:?$usage}
dir=${2:?$usage}
mode=${3:-}
startWaitSeconds=30
stopWaitSeconds=10
termGraceTenths=20  # SIGTERM to SIGKILL: 2 s
killWaitTenths=100  # SIGKILL to gone: 10 s

# The cluster's user may not enter the caller's folder (a checkout under /root): the tools
# run from / so that they have nothing to complain about on stderr.
case "$dir" in /*) ;; *) dir=$PWD/$dir ;; esac
dir=$(readlink -m "$dir")
cd /

postgresUser

# The pids of every process whose working folder lies in DIR, also once DIR is deleted. Every
# process of a PostgreSQL server works in its data folder, whoever its parent is by now, and
# runs as the cluster's user: only those processes' folders are read (reading another
# process's folder can wait on that process, which on a loaded machine took tens of seconds).
inFolder() {
  find /proc/[0-9]* -maxdepth 1 -name cwd -user "${user:-$(id -un)}" \
    \( -lname "$1" -o -lname "$1/*" -o -lname "$1 (deleted)" \) \
    -printf '%h\n' 2>/dev/null | sed 's|^/proc/||' || true
}

describe() {  # pid and command line of each pid given
  local pid
  for pid in "$@"; do
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

endAll() {  # DIR [kill]; returns 1 when it had anything to end, 2 when that outlived SIGKILL
  local root=$1 pids
  pids=$(inFolder "$root")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  describe $pids | sed "s|^|pg_cluster.sh: ending in $root: |" >&2
  if [ "${2:-}" != kill ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq "$termGraceTenths"); do
      pids=$(inFolder "$root")
      [ -n "$pids" ] || return 1
      sleep 0.1
    done
  fi
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq "$killWaitTenths"); do
    pids=$(inFolder "$root")
    [ -n "$pids" ] || return 1
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  # shellcheck disable=SC2086
  echo "pg_cluster.sh: still running in $root: $(describe $pids)" >&2
  return 2
}

stopServer() {  # immediate stop, bounded; fails when anything of the cluster outlived it
  if [ -f "$dir/data/postmaster.pid" ]; then
    "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t "$stopWaitSeconds" stop >/dev/null 2>&1 || true
  fi
  endAll "$dir"
}

startServer() {
  "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$startWaitSeconds" \
    -o "-p $(cat "$dir/port")" start >/dev/null
}

case "$action" in
start)
  # A cluster left behind by an interrupted run goes first.
  stopServer || true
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
  status=0
  stopServer || status=$?
  rm -rf "$dir"
  exit "$status"
  ;;
end)
  endAll "$dir" "$mode"
  ;;
*)
  echo "pg_cluster.sh: unknown action $action" >&2
  exit 2
  ;;
esac
