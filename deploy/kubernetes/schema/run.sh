#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the schema packages into BUILD_DIR once, then validates every manifest.
# Usage: deploy/kubernetes/schema/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
modules="$build/manifest-schema"
"$here/../../../tests/support/node_modules.sh" "$here/package.json" "$modules"
cp "$here/validate.mjs" "$modules/"
node "$modules/validate.mjs" "$here"/../*.yaml "$here"/../examples/*.yaml
