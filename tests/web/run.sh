#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one browser test: run.sh WEBROOT TEST.mjs ARGS... Exits 77 (skipped) when the web
# root or the test tools are missing (scripts/test builds and installs both).
set -u
webroot=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$webroot/index.html" ]; then
  echo "SKIP: no web root at $webroot (scripts/build-web makes it)"
  exit 77
fi
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "SKIP: no puppeteer-core in $here/node_modules (npm ci --prefix tests/web installs it)"
  exit 77
fi
exec node "$@"
