#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service's systemd unit as cmake --install writes it into a fresh prefix:
# systemd-analyze verify passes on it where it can run (else the test is skipped).
# Argument: the build directory.
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/unit_check.sh"

cmake --install "$build" --prefix "$work/usr" --component service >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install --component service failed"; }
unit="$work/usr/lib/systemd/system/sumsprint-highscore.service"
[ -f "$unit" ] || fail "no unit installed"
grep -qx "ExecStart=$work/usr/bin/sumsprint-highscore .*" "$unit" || fail "unit does not start the installed program"
verify_unit "$unit"
case $? in
  0) echo "unit test passed" ;;
  2) exit 77 ;;
  *) exit 1 ;;
esac
