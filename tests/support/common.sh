# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the shell scripts of the tests and benchmarks that start servers: a free
# port, the port a highscore service reports and the user PostgreSQL runs as. The Xvfb
# preamble is with-display here.

# PostgreSQL refuses to run as root: its tools then run as the package's user, else as
# nobody. Sets asUser, the prefix of those commands (empty unless root), and then $user.
postgresUser() {
  asUser=()
  if [ "$(id -u)" -eq 0 ]; then
    user=postgres
    id -u "$user" >/dev/null 2>&1 || user=nobody
    asUser=(runuser -u "$user" --)
  fi
}

# A free loopback TCP port: the kernel's pick, released at once.
freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until the highscore service logging to LOG says where it listens, at most TENTHS
# tenths of a second, and prints its port; fails when it did not say so in time.
servicePortFrom() {
  local log=$1 tenths=$2 port
  for _ in $(seq "$tenths"); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$log")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}
