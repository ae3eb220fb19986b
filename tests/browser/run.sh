#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts vostrane and checks its pages in headless Chromium with playwright-core.
# Usage: tests/browser/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "skipped: chromium is not installed (make test installs it as root)"; exit 77; }
modules="$build/browser-test"
# playwright-core brings no browser of its own: it drives the chromium on PATH.
"$here/../support/node_modules.sh" "$here/package.json" "$modules"
cp "$here/pages.mjs" "$modules/"
cd /tmp
"$build/vostrane" 2>/dev/null & pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:6660/ && break; sleep 0.05; done
node "$modules/pages.mjs" http://127.0.0.1:6660 "$build/screenshots"
