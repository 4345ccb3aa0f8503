#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install into a fresh prefix: every file in its place, the desktop
# entry passes desktop-file-validate, the AppStream metadata passes
# appstreamcli validate --no-net, the icons have their sizes, and the version
# is the project's everywhere.
# The installed service serves the installed browser game by default.
# Arguments: build directory, project version, application id, "1" when the
# service is built, the browser game's web root (installed when it is there).
set -u
build=$1 version=$2 app_id=$3 with_service=$4 web_root=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix="$work/usr"

for tool in desktop-file-validate appstreamcli file; do
  command -v "$tool" >/dev/null || fail "$tool missing (run scripts/setup)"
done
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install failed"; }

desktop="$prefix/share/applications/$app_id.desktop"
metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
expected=(bin/sumsprint "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml"
          "share/icons/hicolor/scalable/apps/$app_id.svg" share/doc/sumsprint/copyright)
for n in 16 32 64 128 256; do expected+=("share/icons/hicolor/${n}x${n}/apps/$app_id.png"); done
if [ "$with_service" = 1 ]; then
  expected+=(bin/sumsprint-highscore lib/systemd/system/sumsprint-highscore.service
             "share/metainfo/$app_id.Highscore.metainfo.xml" share/doc/sumsprint-highscore/copyright
             share/sumsprint-highscore/nginx/sumsprint-highscore.conf)
fi
for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
for f in bin/sumsprint bin/sumsprint-highscore; do
  [ -f "$prefix/$f" ] && { [ -x "$prefix/$f" ] || fail "$f not executable"; }
done

# Desktop entry: valid (hints allowed), and naming the program, the icon and both categories.
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
grep -Eq 'error|warning' <<<"$out" && fail "desktop-file-validate: $out"
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = sumsprint ] || fail "Exec=$(key Exec)"
[ "$(key Icon)" = "$app_id" ] || fail "Icon=$(key Icon)"
for c in Education Game; do
  grep -q "\(^\|;\)$c;" <<<"$(key Categories)" || fail "category $c missing in $(key Categories)"
done

# AppStream: each file on its own and the tree as a whole (launchable, icons).
for f in "$prefix"/share/metainfo/*.metainfo.xml; do
  out=$(appstreamcli validate --no-net "$f" 2>&1) || fail "appstreamcli validate $f: $out"
done
out=$(appstreamcli validate-tree --no-net "$prefix" 2>&1) || fail "appstreamcli validate-tree: $out"
meta=$(tr -s ' \n' ' ' <"$metainfo")
for want in "<id>$app_id</id>" "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
            "<release version=\"$version\"" "<binary>sumsprint</binary>" "<content_rating type=\"oars-1.1\">" \
            "/docs/board-exercise.png</image>" "/docs/wide-top-list.png</image>" \
            "<project_license>GPL-3.0-or-later</project_license>"; do
  grep -qF "$want" <<<"$meta" || fail "metainfo lacks $want"
done
if [ "$with_service" = 1 ]; then
  service_meta=$(tr -s ' \n' ' ' <"$prefix/share/metainfo/$app_id.Highscore.metainfo.xml")
  for want in "<release version=\"$version\"" "<binary>sumsprint-highscore</binary>" \
              "<launchable type=\"service\">sumsprint-highscore.service</launchable>" \
              "<project_license>GPL-3.0-or-later</project_license>"; do
    grep -qF "$want" <<<"$service_meta" || fail "service metainfo lacks $want"
  done
fi

# Icons: PNGs of the named sizes, one SVG.
for n in 16 32 64 128 256; do
  desc=$(file -b "$prefix/share/icons/hicolor/${n}x${n}/apps/$app_id.png")
  grep -q "^PNG image data, $n x $n," <<<"$desc" || fail "${n}x${n} icon is: $desc"
done
desc=$(file -b "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg")
grep -q "SVG" <<<"$desc" || fail "scalable icon is: $desc"

# The unit: dynamic user, state directory, read-only system, loopback by default.
if [ "$with_service" = 1 ]; then
  unit="$prefix/lib/systemd/system/sumsprint-highscore.service"
  for want in "DynamicUser=yes" "StateDirectory=sumsprint-highscore" "ProtectSystem=strict" \
              "Environment=LISTEN=127.0.0.1:8080" \
              "ExecStart=$prefix/bin/sumsprint-highscore --listen \${LISTEN} --db /var/lib/sumsprint-highscore/scores.db" \
              "WantedBy=multi-user.target"; do
    grep -qxF "$want" "$unit" || fail "unit lacks the line $want"
  done
  out=$("$prefix/bin/sumsprint-highscore" --version 2>&1)
  [ "$out" = "sumsprint-highscore $version" ] || fail "installed service answers --version with '$out'"
  # Without --web-root it serves share/sumsprint-highscore/web beside its bin folder.
  web="$prefix/share/sumsprint-highscore/web"
  if [ -d "$web_root" ]; then
    for f in "$web_root"/*; do cmp -s "$f" "$web/${f##*/}" || fail "${f##*/} of the web root not installed"; done
    want="browser game from $web ("
  else
    [ -e "$web" ] && fail "$web installed without a web root"
    want="no browser game (no web root at $web)"
  fi
  "$prefix/bin/sumsprint-highscore" --listen 127.0.0.1:0 --db "$work/scores.db" >"$work/service.log" 2>&1 &
  service=$!
  for _ in $(seq 100); do grep -q "browser game" "$work/service.log" && break; sleep 0.1; done
  kill "$service"; wait "$service"
  grep -qF "$want" "$work/service.log" || fail "the installed service's log lacks '$want':"$'\n'"$(cat "$work/service.log")"
fi
echo "installed files test passed"
