#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Streaming replication between throwaway clusters of tests/server/pg_cluster.sh, on
# loopback, for the failover tests.
#   pg_replica.sh standby DIR PRIMARY_DIR  a base backup of the running cluster in PRIMARY_DIR
#                                          in DIR (made afresh; a port kept in DIR/port is
#                                          used again), started as its streaming standby;
#                                          prints its URI and writes it to DIR/uri
#   pg_replica.sh sync DIR                 waits (bounded) until a standby streams from DIR,
#                                          then makes every commit on DIR wait for it
#   pg_replica.sh promote DIR              stops waiting for a standby, promotes the standby
#                                          in DIR and waits until it accepts writes
#   pg_replica.sh kill DIR                 the server's loss: kill -9 of every process of
#                                          the cluster in DIR
# pg_cluster.sh stop DIR removes a cluster made here too.
set -euo pipefail
bin=${SUMSPRINT_PG_BIN:-/usr/lib/postgresql/15/bin}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/common.sh
. "$here/../support/common.sh"
cluster=${SUMSPRINT_PG_CLUSTER_SCRIPT:-$here/../server/pg_cluster.sh}
usage="usage: pg_replica.sh standby DIR PRIMARY_DIR | sync|promote|kill DIR"
action=${1:?$usage}
dir=${2:?$usage}
startWaitSeconds=30
syncWaitSeconds=30
stopWaitTenths=50  # a SIGSTOP takes effect within 5 s even on a loaded machine

# The cluster's user may not enter the caller's folder (a checkout under /root): the tools
# run from /, so that nothing but their own messages reaches stderr.
absolute() { case "$1" in /*) readlink -m "$1" ;; *) readlink -m "$PWD/$1" ;; esac; }
dir=$(absolute "$dir")
[ -z "${3:-}" ] || primaryDir=$(absolute "$3")
cd /

postgresUser

sql() {  # on the cluster in $1, as the clusters' superuser
  "$bin/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$(cat "$1/port")" -U sumsprint -d postgres -c "$2"
}

field() {  # the value of field $1 in the /proc status file $2; empty when it is gone
  local key value
  while read -r key value; do
    [ "$key" != "$1:" ] || { echo "$value"; return; }
  done 2>/dev/null <"$2" || true
}

alive() {  # whether process $1 runs (a zombie does not)
  local state
  state=$(field State "/proc/${1:-none}/status")
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

case "$action" in
standby)
  primary=${primaryDir:?$usage}
  port=$(cat "$dir/port" 2>/dev/null || freePort)
  if alive "$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null)"; then
    "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t "$startWaitSeconds" stop >/dev/null 2>&1 || true
  fi
  # Nothing of the old cluster may outlive its folder: a backend left alone keeps its lock
  # and its client's connection.
  "$cluster" end "$dir" || [ $? -eq 1 ]
  rm -rf "$dir"
  mkdir -p "$dir"
  [ ${#asUser[@]} -eq 0 ] || chown "$user" "$dir"
  chmod 700 "$dir"
  echo "$port" >"$dir/port"
  # -R: standby.signal and primary_conninfo; -X stream: the WAL written meanwhile too.
  "${asUser[@]}" "$bin/pg_basebackup" -D "$dir/data" -R -X stream -c fast \
    -d "host=127.0.0.1 port=$(cat "$primary/port") user=sumsprint application_name=standby"
  # The copied configuration names the primary's socket folder: later lines win.
  echo "unix_socket_directories = '$dir'" >>"$dir/data/postgresql.conf"
  [ ${#asUser[@]} -eq 0 ] || chown "$user" "$dir/data/postgresql.conf"
  "${asUser[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$startWaitSeconds" \
    -o "-p $port" start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  echo "postgresql://sumsprint@127.0.0.1:$port/postgres" | tee "$dir/uri"
  ;;
sync)
  for _ in $(seq $((syncWaitSeconds * 10))); do
    [ "$(sql "$dir" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")" -ge 1 ] && break
    sleep 0.1
  done
  sql "$dir" "ALTER SYSTEM SET synchronous_standby_names = '*'"
  sql "$dir" "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq $((syncWaitSeconds * 10))); do
    [ "$(sql "$dir" "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'")" -ge 1 ] && exit 0
    sleep 0.1
  done
  echo "pg_replica.sh: no synchronous standby on $dir" >&2
  exit 1
  ;;
promote)
  # The base backup copied the old primary's wish to wait for a standby; alone, the
  # promoted server must not wait for one.
  sql "$dir" "ALTER SYSTEM RESET synchronous_standby_names"
  sql "$dir" "SELECT pg_reload_conf()" >/dev/null
  [ "$(sql "$dir" "SELECT pg_promote(true, $startWaitSeconds)")" = t ] || { echo "pg_replica.sh: promotion failed" >&2; exit 1; }
  ;;
kill)
  { read -r postmaster; for _ in 2 3 4 5 6; do read -r _; done; read -r _ segment; } <"$dir/data/postmaster.pid"
  # The postmaster is held first and its stop awaited: a signal takes effect only when the
  # process next runs, which on a loaded machine may be after a fork it is in the middle
  # of. Once it is stopped it forks no more, and every process of the cluster exists and
  # works in the data folder: all of them are killed, again until none is left (every child
  # of a postmaster leads a process group of its own, so a signal to the postmaster's group
  # would miss them; a list of its children taken while it still ran would miss one it forks
  # meanwhile). A backend that outlived its postmaster would keep its client's connection
  # open as if the server still ran, and wait forever on a lock of a killed sibling.
  if alive "$postmaster"; then
    kill -STOP "$postmaster"
    for _ in $(seq "$stopWaitTenths"); do
      state=$(field State "/proc/$postmaster/status")
      [ "${state:0:1}" != T ] && [ -n "$state" ] || break
      sleep 0.1
    done
  fi
  "$cluster" end "$dir" kill || [ $? -eq 1 ]
  # The dead server's shared memory segment outlives it; nothing uses it any more.
  [ -z "${segment:-}" ] || ipcrm -m "$segment" 2>/dev/null || true
  ;;
*)
  echo "pg_replica.sh: unknown action $action" >&2
  exit 2
  ;;
esac
