#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/play-service: a foreign server on the asked port is named and another port gets a
# SumSprint service of its own; asked again, that running service is found and used, not a
# second one started. Arguments: the script and the service's executable.
set -u
script=$1
binary=$2
work=$(mktemp -d)
fpid=""; spid=""
cleanup() {
  [ -z "$spid" ] || kill "$spid" 2>/dev/null
  [ -z "$fpid" ] || kill "$fpid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"

# A foreign HTTP server on a free port (it answers /healthz with 404); it ends by itself.
cat >"$work/foreign.py" <<'PY'
import http.server, sys, threading
server = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
threading.Timer(60, server.shutdown).start()
server.serve_forever()
PY
(cd "$work" && exec python3 "$work/foreign.py" "$work/port" 2>/dev/null) & fpid=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the foreign server did not start"
foreign=$(cat "$work/port")

host=$("$script" "$binary" "$foreign" 2>"$work/first.err") || fail "play-service failed: $(cat "$work/first.err")"
grep -q "127.0.0.1:$foreign is taken by another server, not a SumSprint highscore service" "$work/first.err" \
  || fail "no clear message about the foreign server: $(cat "$work/first.err")"
spid=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$work/first.err")
[ -n "$spid" ] || fail "no service started: $(cat "$work/first.err")"
[ "$host" != "127.0.0.1:$foreign" ] || fail "pointed the game at the foreign server"
curl -s -D - -o /dev/null --max-time 5 "http://$host/healthz" | grep -qi '^X-SumSprint-Service: sumsprint-highscore' \
  || fail "$host is not the service started"

again=$("$script" "$binary" "$foreign" 2>"$work/second.err") || fail "second call failed: $(tr "\n" " " <"$work/second.err")"
[ "$again" = "$host" ] || fail "second call chose $again, not the running $host"
grep -q "using the SumSprint highscore service already running on $host" "$work/second.err" \
  || fail "second call said: $(cat "$work/second.err")"
grep -q "started" "$work/second.err" && fail "a second service was started: $(cat "$work/second.err")"
echo "play-service test passed (foreign server on $foreign, service on $host)"
