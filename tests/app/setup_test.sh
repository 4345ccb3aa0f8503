#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/setup on a machine that has nothing: what it asks apt-get for, for playing and
# with --test, and the message without root and without sudo. dpkg-query, apt-get and
# sudo are stand-ins that record their calls; nothing is installed. Argument: the script.
set -u
setup=$1
work=$(mktemp -d)
chmod 777 "$work"  # the unprivileged runs below write their records here
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/bin"
cp "$setup" "$work/setup"
# nothing installed; apt-get writes the packages it was asked to install
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
# (the packages: the words after "install" that are no options)
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
seen=""; list=""
for a; do
  if [ -n "\$seen" ]; then case "\$a" in -*) ;; *) list="\$list \$a" ;; esac
  elif [ "\$a" = install ]; then seen=1; fi
done
[ -z "\$seen" ] || echo "\$list" >>"$work/installed"
exit 0
EOF
chmod 755 "$work/bin/"* "$work/setup"
# a PATH with the basic tools but without sudo
for tool in bash sh env id grep cat mktemp rm chmod printf echo true; do
  p=$(type -P "$tool") && ln -sf "$p" "$work/bin/$tool"
done

# A caller without root installs through sudo: here a stand-in that runs the command as it is.
if [ "$(id -u)" != 0 ]; then
  printf '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n' >"$work/bin/sudo"
  chmod 755 "$work/bin/sudo"
fi

asked() {  # args -> the packages apt-get was asked for
  rm -f "$work/installed"
  PATH="$work/bin" bash "$work/setup" "$@" >/dev/null 2>&1 || return 1
  cat "$work/installed"
}

play=$(asked) || fail "scripts/setup failed"
for p in qt6-base-dev libopenal-dev libvorbis-dev cmake fonts-dejavu-core; do
  grep -qw -- "$p" <<<"$play" || fail "playing set-up lacks $p"
done
for p in postgresql wrk xvfb libgtest-dev libbenchmark-dev imagemagick openbox; do
  grep -qw -- "$p" <<<"$play" && fail "playing set-up installs $p"
done
full=$(asked --test) || fail "scripts/setup --test failed"
for p in $play postgresql wrk xvfb xdotool libgtest-dev libbenchmark-dev dpkg-dev file; do
  grep -qw -- "$p" <<<"$full" || fail "--test lacks $p"
done
# packaging asks for what cpack needs beyond playing, not for the test tools
pack=$(asked --package) || fail "scripts/setup --package failed"
for p in $play dpkg-dev file; do
  grep -qw -- "$p" <<<"$pack" || fail "--package lacks $p"
done
for p in postgresql chromium xvfb libgtest-dev; do
  grep -qw -- "$p" <<<"$pack" && fail "--package installs $p"
done
echo "playing: $(wc -w <<<"$play") packages; with --test: $(wc -w <<<"$full")"

# neither root nor sudo: a clear message, nothing installed, failure
setpriv=$(command -v setpriv)
if [ -n "$setpriv" ] && [ "$(id -u)" = 0 ]; then
  rm -f "$work/installed"
  out=$(PATH="$work/bin" "$setpriv" --reuid=65534 --regid=65534 --clear-groups bash "$work/setup" 2>&1); rc=$?
  [ "$rc" != 0 ] || fail "without root and sudo the set-up succeeded"
  grep -q "run scripts/setup as root, or install sudo" <<<"$out" || fail "message was: $out"
  [ -e "$work/installed" ] && fail "apt-get ran without root"
  # the message names the command its caller needs again (scripts/test asks for --test)
  out=$(PATH="$work/bin" "$setpriv" --reuid=65534 --regid=65534 --clear-groups bash "$work/setup" --test 2>&1)
  grep -q "run scripts/setup --test as root, or install sudo" <<<"$out" || fail "message with --test was: $out"
  # sudo that wants a password nobody can type here: a hint instead of a bare refusal
  printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' >"$work/bin/sudo"
  chmod 755 "$work/bin/sudo"
  out=$(PATH="$work/bin" "$setpriv" --reuid=65534 --regid=65534 --clear-groups bash "$work/setup" --test </dev/null 2>&1); rc=$?
  [ "$rc" != 0 ] || fail "with a refusing sudo the set-up succeeded"
  grep -q "run scripts/setup --test as root" <<<"$out" || fail "message with a refusing sudo was: $out"
  [ -e "$work/installed" ] && fail "apt-get ran after sudo refused"
  # with sudo it goes through sudo
  printf '#!/bin/sh\n[ "$1" = -n ] && shift\necho sudo >>"%s/sudo-used"\nexec "$@"\n' "$work" >"$work/bin/sudo"
  chmod 755 "$work/bin/sudo"
  PATH="$work/bin" "$setpriv" --reuid=65534 --regid=65534 --clear-groups bash "$work/setup" >"$work/sudo-out" 2>&1 \
    || fail "set-up through sudo failed: $(cat "$work/sudo-out")"
  [ -s "$work/sudo-used" ] || fail "sudo not used without root"
else
  echo "not root: the no-sudo case is not checked here"
fi
echo "setup test passed"
