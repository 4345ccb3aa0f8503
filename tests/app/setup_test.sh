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
# nothing installed; apt-get writes the packages it was asked to install (after its -o options)
printf '#!/bin/sh\nwhile [ "$1" = -o ]; do shift 2; done\n[ "$1" = install ] && shift 4 && echo "$@" >>"%s/installed"\nexit 0\n' "$work" >"$work/bin/apt-get"
chmod 755 "$work/bin/"* "$work/setup"
# a PATH with the basic tools but without sudo
for tool in bash sh env id grep cat mktemp rm chmod printf echo; do
  p=$(command -v "$tool") && ln -sf "$p" "$work/bin/$tool"
done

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
for p in $play postgresql wrk xvfb xdotool libgtest-dev libbenchmark-dev dpkg-dev; do
  grep -qw -- "$p" <<<"$full" || fail "--test lacks $p"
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
  # with sudo it goes through sudo
  printf '#!/bin/sh\necho sudo >>"%s/sudo-used"\nexec "$@"\n' "$work" >"$work/bin/sudo"
  chmod 755 "$work/bin/sudo"
  PATH="$work/bin" "$setpriv" --reuid=65534 --regid=65534 --clear-groups bash "$work/setup" >/dev/null 2>&1 \
    || fail "set-up through sudo failed"
  [ -s "$work/sudo-used" ] || fail "sudo not used without root"
else
  echo "not root: the no-sudo case is not checked here"
fi
echo "setup test passed"
