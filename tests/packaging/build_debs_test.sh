#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages with CPack from the built tree into OUT and checks
# them: names, version, library dependencies worked out by dpkg-shlibdeps, and
# which files each package carries.
# Arguments: build directory, output folder, project version, application id,
# "1" when the service is built, the browser game's web root (carried by the service's
# package when it is there).
set -u
build=$1 out=$2 version=$3 app_id=$4 with_service=$5 web_root=$6
fail() { echo "FAIL: $*"; exit 1; }
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps missing (dpkg-dev, run scripts/setup)"
arch=$(dpkg --print-architecture)

rm -rf "$out"
mkdir -p "$out"
cd "$build" || fail "no build directory $build"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 \
  || { cat "$out/cpack.log"; fail "cpack failed"; }
rm -rf "$out/_CPack_Packages"

# The package's copyright file is machine-readable (DEP-5, read strictly) and puts the
# programs under GPL-3+.
check_copyright() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from debian import copyright
c = copyright.Copyright(open(sys.argv[1], encoding="utf-8"), strict=True)
licence = c.find_files_paragraph("server/main.cpp").license.synopsis
standalone = {p.license.synopsis for p in c.all_license_paragraphs()}
used = {p.license.synopsis for p in c.all_files_paragraphs()}
if licence != "GPL-3+" or not used <= standalone:
    sys.exit(f"programs under {licence}; licences without their text: {used - standalone}")
PY
}

# check_deb NAME SECTION LIBRARY FILE...: the package exists with this version and
# section, depends on LIBRARY's package and holds exactly these files under /usr.
check_deb() {
  local name=$1 section=$2 library=$3 deb
  shift 3
  deb="$out/${name}_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "no package $deb (have: $(ls "$out"))"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is package $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name has version $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Section)" = "$section" ] || fail "$name has section $(dpkg-deb -f "$deb" Section)"
  grep -q "$library" <<<"$(dpkg-deb -f "$deb" Depends)" || fail "$name does not depend on $library: $(dpkg-deb -f "$deb" Depends)"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] && [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$name lacks maintainer or description"
  local have want
  have=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
  want=$(printf '%s\n' "$@" | sort)
  [ "$have" = "$want" ] || fail "$name holds:"$'\n'"$have"$'\n'"expected:"$'\n'"$want"
  # No run path: the programs find their libraries in the system's places.
  mkdir -p "$out/x-$name"
  dpkg-deb -x "$deb" "$out/x-$name"
  check_copyright "$out/x-$name/usr/share/doc/$name/copyright" || fail "$name: copyright file"
  local prog
  for prog in "$out/x-$name"/usr/bin/*; do
    readelf -d "$prog" | grep -Eq 'RPATH|RUNPATH' && fail "$prog carries a run path"
  done
  rm -rf "$out/x-$name"
  return 0
}

icons=("/usr/share/icons/hicolor/scalable/apps/$app_id.svg")
for n in 16 32 64 128 256; do icons+=("/usr/share/icons/hicolor/${n}x${n}/apps/$app_id.png"); done
check_deb sumsprint games libqt6widgets6 /usr/bin/sumsprint "/usr/share/applications/$app_id.desktop" \
  "/usr/share/metainfo/$app_id.metainfo.xml" /usr/share/doc/sumsprint/copyright "${icons[@]}"
if [ "$with_service" = 1 ]; then
  web=()
  if [ -d "$web_root" ]; then
    for f in "$web_root"/*; do web+=("/usr/share/sumsprint-highscore/web/${f##*/}"); done
    [ -f "$web_root/index.html" ] || fail "the web root $web_root has no index.html"
  else
    echo "note: no web root at $web_root, so the service's package carries no browser game"
  fi
  check_deb sumsprint-highscore net libsqlite3 /usr/bin/sumsprint-highscore \
    /usr/lib/systemd/system/sumsprint-highscore.service "/usr/share/metainfo/$app_id.Highscore.metainfo.xml" \
    /usr/share/doc/sumsprint-highscore/copyright /usr/share/sumsprint-highscore/nginx/sumsprint-highscore.conf \
    "${web[@]}"
  deb="$out/sumsprint-highscore_${version}_${arch}.deb"
  mkdir -p "$out/control"
  dpkg-deb -e "$deb" "$out/control"
  for script in postinst prerm postrm; do [ -x "$out/control/$script" ] || fail "service package lacks $script"; done
  rm -rf "$out/control"
fi
echo "package build test passed: $(cd "$out" && ls *.deb | tr '\n' ' ')"
