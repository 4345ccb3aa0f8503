#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows resource script compiles with Debian's mingw-w64 windres and
# holds the 32 x 32, 24-bit program icon as icon group 1 and the version record:
# file and product version VERSION.0, product name "BrindlesSumSprint".
# Arguments: the resource script, the source root (its include folder), the project version.
set -u
rc_file=$1 source_root=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
windres=x86_64-w64-mingw32-windres
command -v "$windres" >/dev/null || fail "$windres missing (binutils-mingw-w64-x86-64, run scripts/setup)"
# Without the mingw-w64 compiler windres preprocesses with the host's cpp.
pre=()
command -v x86_64-w64-mingw32-gcc >/dev/null || pre=(--preprocessor=cpp --preprocessor-arg=-DRC_INVOKED)

# From another folder: the icon is found through the include folder, as in the build.
cd "$work"
out=$("$windres" "${pre[@]}" -I "$source_root" -O coff "$rc_file" -o "$work/sumsprint.res.o" 2>&1) \
  || fail "windres -O coff: $out"
[ -s "$work/sumsprint.res.o" ] || fail "no object written"
out=$("$windres" "${pre[@]}" -I "$source_root" -O res "$rc_file" -o "$work/sumsprint.res" 2>&1) \
  || fail "windres -O res: $out"
"$windres" -i "$work/sumsprint.res" -O rc >"$work/back.rc" 2>&1 || fail "cannot read the compiled resources back"

four="${version}.0"
commas=$(tr . , <<<"$four" | sed 's/,/, /g')
for want in "1 14 /\\* RT_GROUP_ICON \\*/" "1 VERSIONINFO" " FILEVERSION $commas\$" " PRODUCTVERSION $commas\$" \
            "VALUE \"FileVersion\", \"$four\"\$" "VALUE \"ProductVersion\", \"$four\"\$" \
            "VALUE \"ProductName\", \"BrindlesSumSprint\"\$"; do
  grep -q "$want" "$work/back.rc" || fail "compiled resources lack: $want"
done
# The icon group has one 32 x 32 image of 24 bits, as large as the one in the icon file.
ico="$source_root/assets/icons/program-32.ico"
ico_bytes=$(od -An -tu4 -j14 -N4 "$ico" | tr -d ' ')
group=$(sed -n '/RT_GROUP_ICON/,/^END/p' "$work/back.rc")
grep -q 'Has 1 elements' <<<"$group" || fail "icon group 1 does not hold one image"
entry=$(grep 'Element no 1' <<<"$group")
grep -qF '"\040\040\000\000", 1, 24,' <<<"$entry" || fail "icon group image is not 32 x 32 at 24 bits: $entry"
size=$(sed -n 's/.*24, \(0x[0-9a-fA-F]*\)L.*/\1/p' <<<"$entry")
[ -n "$size" ] && [ $((size)) = "$ico_bytes" ] || fail "icon image of $size bytes, the icon file's has $ico_bytes"
echo "windows resource test passed"
