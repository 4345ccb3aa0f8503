#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/check-includes over a tree of two libraries, low/ and high/ (high links low):
# the sound tree passes, and each kind of breach fails naming the place.
# Arguments: the Python interpreter, the script.
set -u
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

sound_tree() {
  rm -rf "$work/t" && mkdir -p "$work/t/low" "$work/t/high" "$work/t/tests"
  printf 'add_library(sumsprint_low STATIC low.cpp low.h)\n' >"$work/t/low/CMakeLists.txt"
  printf 'add_library(sumsprint_high STATIC high.cpp high.h)\ntarget_link_libraries(sumsprint_high PUBLIC sumsprint_low)\n' \
    >"$work/t/high/CMakeLists.txt"
  printf '#include "low/low.h"\n' >"$work/t/low/low.cpp"
  : >"$work/t/low/low.h"
  printf '#include "high/high.h"\n#include "low/low.h"\n#include <vector>\n' >"$work/t/high/high.cpp"
  : >"$work/t/high/high.h"
  printf 'add_executable(t t.cpp)\ntarget_link_libraries(t PRIVATE sumsprint_high)\n' >"$work/t/tests/CMakeLists.txt"
}
# expect_breach WHAT PATTERN: the check fails and its output matches PATTERN
expect_breach() {
  out=$("$python" "$check" "$work/t" 2>&1) && fail "$1 passed: $out"
  grep -qE -- "$2" <<<"$out" || fail "$1: output lacks /$2/: $out"
}

sound_tree
out=$("$python" "$check" "$work/t" 2>&1) || fail "sound tree failed: $out"

sound_tree
printf '#include "low/low.h"\n\n#include "high/high.h"\n' >"$work/t/low/low.cpp"
expect_breach "an upward include" 'low/low.cpp:3: includes "high/high.h" of sumsprint_high'

sound_tree
printf '#include "middle/x.h"\n' >>"$work/t/high/high.cpp"
expect_breach "an include of no library" 'high/high.cpp:4: includes "middle/x.h", in no library folder'

sound_tree
printf 'target_link_libraries(sumsprint_low PUBLIC sumsprint_high)\n' >>"$work/t/low/CMakeLists.txt"
expect_breach "a cycle" 'sumsprint_low reaches itself'

sound_tree
: >"$work/t/high/stray.cpp"
expect_breach "a source in no target" 'high/stray.cpp: in no target'

sound_tree
printf 'add_library(sumsprint_other STATIC)\n' >>"$work/t/high/CMakeLists.txt"
expect_breach "two libraries in one folder" 'high/CMakeLists.txt: declares libraries'

sound_tree
printf 'add_executable(u u.cpp ../low/low.cpp)\n' >>"$work/t/tests/CMakeLists.txt"
expect_breach "a test recompiling a product source" 'builds product source low/low.cpp'

echo "check-includes test passed"
