#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service's Debian package on this machine: apt installs it, its program
# answers --version, its unit passes systemd-analyze verify (skipped where that
# cannot run), and apt removes and purges it without a trace.
# Arguments: folder of the built packages, version.
set -u
debs=$1 version=$2
pkg=sumsprint-highscore
deb="$debs/${pkg}_${version}_$(dpkg --print-architecture).deb"
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/deb_common.sh"
trap 'cleanup_package; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

install_package
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = "$version" ] || fail "installed version is not $version"
out=$(/usr/bin/sumsprint-highscore --version 2>&1) || fail "--version failed: $out"
[ "$out" = "sumsprint-highscore $version" ] || fail "--version answered '$out'"

unit=""
for f in "${installed_files[@]}"; do
  case "$f" in */lib/systemd/system/sumsprint-highscore.service) unit=$f ;; esac
done
[ -n "$unit" ] || fail "no systemd unit in the package"
grep -qx "ExecStart=/usr/bin/sumsprint-highscore .*" "$unit" || fail "unit does not start /usr/bin/sumsprint-highscore"
if [ -d /etc/systemd/system/multi-user.target.wants ] &&
   [ -e /etc/systemd/system/multi-user.target.wants/sumsprint-highscore.service ]; then
  fail "the package enabled the unit"
fi
source "$(dirname "${BASH_SOURCE[0]}")/unit_check.sh"
verify_unit "$unit"
unit_verified=$?  # 0 verified, 2 could not be verified here (a failed verification has ended the test)

remove_package
[ -e /usr/bin/sumsprint-highscore ] && fail "/usr/bin/sumsprint-highscore left behind"
case $unit_verified in
  0) ;;
  2) skip "the rest passed, but the unit could not be verified here" ;;
  *) fail "unit check ended with $unit_verified" ;;
esac
echo "service package test passed"
