# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the tests of the systemd unit. Sourced; the caller has fail and work.

# verify_unit FILE: systemd-analyze verify must pass without a word on FILE.
# Returns 2, with a message, where systemd-analyze cannot verify units at all
# (not installed, or it fails even on a minimal unit).
verify_unit() {
  local file=$1 out
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze verify skipped: systemd-analyze is not installed"
    return 2
  fi
  mkdir -p "$work/control"
  printf '[Unit]\nDescription=control\n\n[Service]\nType=oneshot\nExecStart=/bin/true\n' \
    >"$work/control/sumsprint-control.service"
  if ! out=$(systemd-analyze verify "$work/control/sumsprint-control.service" 2>&1) || [ -n "$out" ]; then
    echo "systemd-analyze verify skipped: it fails on a minimal unit here: $out"
    return 2
  fi
  out=$(systemd-analyze verify "$file" 2>&1) || fail "systemd-analyze verify $file: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $file reports: $out"
  echo "systemd-analyze verify passed on $file"
  return 0
}
