#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's nginx with the shipped front configuration in front of the service, all on
# loopback: a self-signed certificate made here, nginx as an unprivileged master with
# its own prefix and temporary folders in this test's folder, free ports for both.
# Lists and uploads go through it over HTTPS and plain HTTP; a repeated top list is
# answered from the one-second cache without reaching the service (counted in the
# service's log); uploads beyond the burst are refused by nginx; the operator pages
# are not passed on; the service, trusting nginx, logs the client address nginx saw.
# Arguments: the service program, the shipped configuration.
set -u
service=$1 conf=$2
# shellcheck source=tests/support/common.sh
. "$(cd "$(dirname "$0")" && pwd)/../support/common.sh"
fail() { echo "FAIL: $*"; [ -f "$work/service.log" ] && tail -20 "$work/service.log"; [ -f "$work/error.log" ] && tail -20 "$work/error.log"; exit 1; }
work=$(mktemp -d)
servicePid="" nginxPid=""
cleanup() {
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
  [ -n "$servicePid" ] && kill "$servicePid" 2>/dev/null && wait "$servicePid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
for tool in nginx openssl curl md5sum sha1sum setpriv; do
  command -v "$tool" >/dev/null || { PATH=$PATH:/usr/sbin; command -v "$tool" >/dev/null; } || fail "$tool missing (run scripts/setup)"
done
chmod 755 "$work"

# The service as the configuration expects it, trusting nginx on loopback.
"$service" --listen 127.0.0.1:0 --db "$work/scores.db" --uploads-per-minute 0 --trusted-proxy 127.0.0.1 \
  >"$work/service.log" 2>&1 &
servicePid=$!
servicePort=$(servicePortFrom "$work/service.log" 100) || fail "the service did not start"

# The certificate, for the name localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "openssl req"; }
chmod 644 "$work/key.pem"

# The shipped configuration with this test's ports, names, certificate and folders;
# each replaced line must be there, so that the test follows the file.
httpPort=$(freePort) tlsPort=$(freePort)
while [ "$tlsPort" = "$httpPort" ]; do tlsPort=$(freePort); done
site="$work/site.conf"
cp "$conf" "$site"
replace() {  # replace FROM TO: every line that is exactly FROM (less indentation)
  grep -qxE "[[:space:]]*$(sed 's/[][\.*^$/|]/\\&/g' <<<"$1")" "$site" || fail "the configuration lacks the line: $1"
  FROM=$1 TO=$2 /usr/bin/python3 - "$site" <<'PY'
import os, sys
path = sys.argv[1]
lines = open(path).read().split("\n")
out = [l[: len(l) - len(l.lstrip())] + os.environ["TO"] if l.strip() == os.environ["FROM"] else l for l in lines]
open(path, "w").write("\n".join(out))
PY
}
replace "server 127.0.0.1:8080;" "server 127.0.0.1:$servicePort;"
replace "listen 80;" "listen 127.0.0.1:$httpPort;"
replace "listen [::]:80;" ""
replace "listen 443 ssl http2;" "listen 127.0.0.1:$tlsPort ssl http2;"
replace "listen [::]:443 ssl http2;" ""
replace "server_name highscore.example.org;" "server_name localhost;"
replace "ssl_certificate /etc/ssl/certs/sumsprint-highscore.pem;" "ssl_certificate $work/cert.pem;"
replace "ssl_certificate_key /etc/ssl/private/sumsprint-highscore.key;" "ssl_certificate_key $work/key.pem;"
grep -q "^proxy_cache_path /var/lib/nginx/sumsprint-highscore " "$site" || fail "the configuration lacks its cache path"
sed -i "s|^proxy_cache_path /var/lib/nginx/sumsprint-highscore |proxy_cache_path $work/cache |" "$site"

mkdir -p "$work/temp" "$work/cache"
cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log info;
daemon off;
events { worker_connections 64; }
http {
    access_log $work/access.log;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    include $site;
}
CONF
# An unprivileged master: as nobody when the test runs as root.
asUser=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work/temp" "$work/cache"
  touch "$work/error.log" "$work/access.log" && chown nobody:nogroup "$work/error.log" "$work/access.log"
  chown nobody:nogroup "$work"
  asUser=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
nginxBin=$(command -v nginx)
"${asUser[@]}" "$nginxBin" -t -p "$work" -e "$work/error.log" -c "$work/nginx.conf" >"$work/nginx-t.log" 2>&1 \
  || { cat "$work/nginx-t.log"; fail "nginx -t refuses the configuration"; }
"${asUser[@]}" "$nginxBin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
nginxPid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --interface 127.0.0.4 "http://127.0.0.1:$httpPort/highmath.php?name=TOP%7C10&mode=13" && break
  sleep 0.1
done
[ "$(ps -o uid= -p "$nginxPid" | tr -d ' ')" != 0 ] || fail "the nginx master runs as root"

# curl from a given loopback address, to nginx by name (for the certificate).
https() { curl -sS --max-time 10 --interface "$1" --cacert "$work/cert.pem" --resolve "localhost:$tlsPort:127.0.0.1" \
               -D "$work/headers" -o "$work/body" -w '%{http_code}' "https://localhost:$tlsPort$2"; }
http() { curl -sS --max-time 10 --interface "$1" -D "$work/headers" -o "$work/body" -w '%{http_code}' \
              "http://127.0.0.1:$httpPort$2"; }
# The game's upload query (values raised by one; the check value over them).
upload() {  # points right wrong time name mode
  local p=$1 r=$2 w=$3 t=$4 name=$5 mode=$6 a b key
  a=$(printf '%s' "$r$p" | md5sum | cut -c1-32)
  b=$(printf '%s' "$name$w" | md5sum | cut -c1-32)
  key=$(printf '%s' "$a$t$b" | sha1sum | cut -c1-40)
  printf '/highmath.php?points=%s&name=%s&right=%s&wrong=%s&time=%s&key=%s&mode=%s' "$p" "$name" "$r" "$w" "$t" "$key" "$mode"
}
serviceRequests() { grep -c " GET /highmath.php " "$work/service.log"; }
# The service writes its log line after the answer: waits (at most 5 s) until it logged
# at least N requests to the game's path, then a moment for any beyond them.
logged() {
  for _ in $(seq 100); do [ "$(serviceRequests)" -ge "$1" ] && break; sleep 0.05; done
  sleep 0.2
}

# Uploads and lists over HTTPS and plain HTTP.
[ "$(https 127.0.0.2 "$(upload 97 5 17 999 Secure 5)")" = 200 ] || fail "upload over HTTPS: $(cat "$work/body")"
grep -q "Your score has been saved." "$work/body" || fail "upload over HTTPS: $(cat "$work/body")"
[ "$(http 127.0.0.2 "$(upload 98 5 17 999 Plain 5)")" = 200 ] || fail "upload over HTTP: $(cat "$work/body")"
grep -q "Your score has been saved." "$work/body" || fail "upload over HTTP: $(cat "$work/body")"
[ "$(https 127.0.0.2 '/highmath.php?name=TOP|10&mode=5')" = 200 ] || fail "top list over HTTPS"
grep -q Secure "$work/body" && grep -q Plain "$work/body" || fail "top list over HTTPS lacks the uploads: $(cat "$work/body")"
[ "$(http 127.0.0.2 '/highmath.php?name=TOP|20&mode=5')" = 200 ] || fail "top list over HTTP"
grep -q Secure "$work/body" && grep -q Plain "$work/body" || fail "top list over HTTP lacks the uploads"
[ "$(https 127.0.0.2 /)" = 200 ] || fail "the index page over HTTPS"
[ "$(http 127.0.0.2 /)" = 301 ] || fail "the index page over HTTP is not moved to HTTPS"
grep -qi "^Location: https://" "$work/headers" || fail "no HTTPS location: $(cat "$work/headers")"
for page in /metrics /healthz; do
  [ "$(https 127.0.0.2 "$page")" = 404 ] || fail "$page passed on by nginx"
done

# The micro-cache: five requests for one list within its second reach the service once.
before=$(serviceRequests)
statuses=""
for _ in 1 2 3 4 5; do
  [ "$(https 127.0.0.2 '/highmath.php?name=TOP|30&mode=5')" = 200 ] || fail "repeated top list"
  statuses+="$(sed -n 's/^X-Cache-Status: *\([A-Z]*\).*/\1/ip' "$work/headers") "
done
logged $((before + 1))
after=$(serviceRequests)
[ $((after - before)) -eq 1 ] || fail "five requests for one top list reached the service $((after - before)) times ($statuses)"
[ "$statuses" = "MISS HIT HIT HIT HIT " ] || fail "cache statuses $statuses"
# Uploads are never cached: a replay reaches the service again.
before=$(serviceRequests)
http 127.0.0.2 "$(upload 98 5 17 999 Plain 5)" >/dev/null
logged $((before + 1))
[ $(($(serviceRequests) - before)) -eq 1 ] || fail "a repeated upload did not reach the service"

# The upload limit: a burst of 5 after the first, then 429 from nginx, unseen by the service.
before=$(serviceRequests)
codes=""
for i in $(seq 1 8); do
  codes+="$(http 127.0.0.3 "$(upload $((200 + i)) 5 17 999 "burst$i" 9)") "
done
logged $((before + 6))
[ "$codes" = "200 200 200 200 200 200 429 429 " ] || fail "burst of uploads answered $codes"
[ $(($(serviceRequests) - before)) -eq 6 ] || fail "refused uploads reached the service"
[ "$(http 127.0.0.3 '/highmath.php?name=TOP|10&mode=9')" = 200 ] || fail "top lists are limited with the uploads"

# The client address: nginx saw 127.0.0.2 and 127.0.0.3.
grep -q " 127\.0\.0\.2 GET /highmath.php 200" "$work/service.log" || fail "the service did not log the client address 127.0.0.2"
grep -q " 127\.0\.0\.3 GET /highmath.php 200" "$work/service.log" || fail "the service did not log the client address 127.0.0.3"
grep -q " 127\.0\.0\.1 GET /highmath.php" "$work/service.log" && fail "the service logged nginx's address for a client"
# An address the client claims itself is passed on but not believed.
before=$(serviceRequests)
curl -sS --max-time 10 --interface 127.0.0.5 -H 'X-Forwarded-For: 6.6.6.6' -o /dev/null \
  "http://127.0.0.1:$httpPort/highmath.php?name=TOP%7C20&mode=1"
logged $((before + 1))
[ $(($(serviceRequests) - before)) -eq 1 ] || fail "the request with a claimed address did not reach the service"
grep -q " 127\.0\.0\.5 GET /highmath.php 200" "$work/service.log" || fail "the service did not log 127.0.0.5"
grep -q " 6\.6\.6\.6 " "$work/service.log" && fail "the service believed the client's own X-Forwarded-For"
echo "nginx front test passed"
