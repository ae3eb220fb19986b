#!/usr/bin/env bash
# Starts vostrane and checks its pages in headless Chromium with playwright-core.
# Usage: tests/browser/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "skipped: chromium is not installed (make test installs it as root)"; exit 77; }
command -v npm >/dev/null || { echo "skipped: npm is not installed"; exit 77; }
modules="$build/browser-test"
if [ ! -d "$modules/node_modules/playwright-core" ]; then
  mkdir -p "$modules"
  cp "$here/package.json" "$modules/"
  # playwright-core brings no browser of its own: it drives the chromium on PATH.
  (cd "$modules" && npm install --no-audit --no-fund --silent >/dev/null)
fi
cp "$here/pages.mjs" "$modules/"
cd /tmp
"$build/vostrane" 2>/dev/null & pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:6660/ && break; sleep 0.05; done
node "$modules/pages.mjs" http://127.0.0.1:6660 "$build/screenshots"
