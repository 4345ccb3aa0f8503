# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the package tests: installing one of our Debian packages on this
# machine with apt and removing it again without a trace. Sourced; the caller
# sets pkg (package name) and deb (the .deb file) first.
# Exit code 77 marks a skipped test.
export DEBIAN_FRONTEND=noninteractive
apt_lock_wait_s=120   # how long apt waits for another apt or dpkg to finish

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }
apt_run() { apt-get -y -q -o DPkg::Lock::Timeout=$apt_lock_wait_s --no-install-recommends "$@"; }
pkg_status() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }

[ "$(id -u)" = 0 ] || skip "needs root to install packages with apt"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "no apt or dpkg on this machine"
[ -f "$deb" ] || fail "no package file $deb"
case "$(pkg_status "$pkg")" in
  ii|iU|iF|iH|rc|rU|rF|rH)
    skip "$pkg is already on this machine (status $(pkg_status "$pkg")); the test would replace it: apt-get purge $pkg first" ;;
esac

# Whatever happens, the package leaves the machine again.
cleanup_package() {
  case "$(pkg_status "$pkg")" in
    ''|un|pn) ;;
    *) echo "cleanup: purging $pkg"; apt_run purge "$pkg" >/dev/null 2>&1 || dpkg --purge "$pkg" >/dev/null 2>&1 ;;
  esac
}

# Installs ./deb with apt; refuses when apt would remove any other package.
# Leaves the package's own files (not folders) in installed_files.
install_package() {
  local plan
  plan=$(apt-get -s -q -o DPkg::Lock::Timeout=$apt_lock_wait_s --no-install-recommends install "$deb" 2>&1) \
    || fail "apt cannot install $deb: $plan"
  if grep -q '^Remv ' <<<"$plan"; then fail "installing $pkg would remove other packages: $(grep '^Remv ' <<<"$plan")"; fi
  apt_run install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install $deb failed"; }
  [ "$(pkg_status "$pkg")" = ii ] || fail "$pkg not installed after apt (status $(pkg_status "$pkg"))"
  installed_files=()
  local f
  while IFS= read -r f; do [ -f "$f" ] || [ -L "$f" ] && installed_files+=("$f"); done < <(dpkg -L "$pkg")
  [ ${#installed_files[@]} -gt 0 ] || fail "$pkg installed no files"
}

# apt-get remove, then purge where dpkg keeps anything; afterwards dpkg knows nothing of the package and
# none of its files is left.
remove_package() {
  local plan f
  plan=$(apt-get -s -q remove "$pkg" 2>&1) || fail "apt cannot remove $pkg: $plan"
  [ "$(grep -c '^Remv ' <<<"$plan")" = 1 ] || fail "removing $pkg would remove more: $(grep '^Remv ' <<<"$plan")"
  apt_run remove "$pkg" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove $pkg failed"; }
  case "$(pkg_status "$pkg")" in rc|un|pn|'') ;; *) fail "$pkg still installed after remove (status $(pkg_status "$pkg"))" ;; esac
  # A package without maintainer scripts or conffiles is gone already; one with them is purged.
  if [ "$(pkg_status "$pkg")" = rc ]; then
    apt_run purge "$pkg" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge $pkg failed"; }
  fi
  case "$(pkg_status "$pkg")" in un|pn|'') ;; *) fail "$pkg still known to dpkg after purge (status $(pkg_status "$pkg"))" ;; esac
  for f in "${installed_files[@]}"; do
    [ -e "$f" ] || [ -L "$f" ] && fail "$f left behind after purge"
  done
  return 0
}
