#!/usr/bin/env bash
# Installs the schema packages into BUILD_DIR once, then validates every manifest.
# Usage: deploy/kubernetes/schema/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
command -v npm >/dev/null || { echo "skipped: npm is not installed"; exit 77; }
modules="$build/manifest-schema"
if [ ! -d "$modules/node_modules/kubernetes-models" ]; then
  mkdir -p "$modules"
  cp "$here/package.json" "$modules/"
  (cd "$modules" && npm install --no-audit --no-fund --silent >/dev/null)
fi
cp "$here/validate.mjs" "$modules/"
node "$modules/validate.mjs" "$here"/../*.yaml "$here"/../examples/*.yaml
