#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The game under Xvfb against a live loopback service that answers with 30 nested
# tables: the headline bar opens the top list, the page shows, and a close request
# then ends the game with exit code 0 within 2 s. Argument: the game's executable.
set -u
game=$1
work=$(mktemp -d)
spid=""; pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$spid" ] && kill "$spid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
client_width() { xwininfo -id "$1" 2>/dev/null | awk '/^  Width:/{print $2}'; }

# The service: every GET gets the page; each request is logged. It ends by itself.
cat > "$work/service.py" <<'PY'
import http.server, sys, threading
levels = 30
page = ("<html><head><title>Top</title></head>\r\n<body><center><font>\r\n"
        + "<table border=1><tr><td>x" * levels + "</td></tr></table>" * levels
        + "\r\n</font></center></body></html>\r\nlast\r\n").encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
threading.Timer(90, server.shutdown).start()
server.serve_forever()
PY
python3 "$work/service.py" "$work/port" "$work/requests" & spid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the service did not start"
export SUMSPRINT_HIGHSCORE_HOST="127.0.0.1:$(cat "$work/port")"
export XDG_CACHE_HOME="$work/cache"

"$game" & pid=$!
wid=""
for _ in $(seq 1 100); do wid=$(xdotool search --all --pid "$pid" --name Brindle 2>/dev/null | head -1); [ -n "$wid" ] && break; sleep 0.05; done
[ -n "$wid" ] || fail "no window"
sleep 0.3
xdotool mousemove --window "$wid" 120 30 click 1   # the headline bar opens the top list
w=""
for _ in $(seq 1 200); do w=$(client_width "$wid"); [ "$w" = 762 ] && break; sleep 0.05; done
[ "$w" = 762 ] || fail "did not widen (width $w)"
grep -q "name=TOP|10" "$work/requests" 2>/dev/null || fail "no top-list request reached the service"
sleep 0.5
import -window "$wid" "$work/wide.png" 2>/dev/null || fail "screenshot"
view=$(convert "$work/wide.png" -crop "430x300+322+10" +repage -colorspace gray -format "%[fx:standard_deviation]" info:)
python3 -c "import sys; sys.exit(0 if float('$view') > 0.01 else 1)" || fail "the page is blank ($view)"
grep -q "<table border=1><tr><td>x<table" "$work"/cache/sumsprint/*.html || fail "no local page in the cache"

start=$(date +%s%N)
wmctrl -i -c "$wid"
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
kill -0 "$pid" 2>/dev/null && fail "close request not served within 2 s"
wait "$pid"; rc=$?; pid=""
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" = 0 ] || fail "exit code $rc"
[ "$elapsed_ms" -le 2000 ] || fail "ended after $elapsed_ms ms"
echo "hostile page test passed (closed after $elapsed_ms ms)"
