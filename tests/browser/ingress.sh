#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Chromium pointed at the ingress-nginx setup (deploy/ingress-nginx/ in Debian's nginx, in front
# of vostrane and a small application, as tests/e2e/ingress_nginx_test.sh runs it): each page
# the application's errors become, and the default server's, shows styled.
# Usage: tests/browser/ingress.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?build directory}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
if [ "${VOSTRANE_PROXY_NETNS:-}" != 1 ]; then
  command -v chromium >/dev/null || { echo "skipped: chromium is not installed (make test installs it as root)"; exit 77; }
  command -v nginx >/dev/null || { echo "skipped: nginx is not installed (make deps installs it)"; exit 77; }
  # playwright-core brings no browser of its own: it drives the chromium on PATH. Installed
  # before the network namespace, which has no way to the registry.
  "$here/../support/node_modules.sh" "$here/package.json" "$build/browser-test"
  cp "$here/ingress.mjs" "$build/browser-test/"
fi
binary=$build/vostrane
pages=$build/pages
source "$src/tests/e2e/proxy_lib.sh"
enter_netns "$0" "$@"

start_vostrane
start_app
localise "$src/deploy/ingress-nginx/servers.conf" "$work/servers.conf"
cp "$src/deploy/ingress-nginx/error-locations.conf" "$work/error-locations.conf"
sed -i "s#include /etc/nginx/snippets/vostrane-error-locations.conf;#include $work/error-locations.conf;#" "$work/servers.conf"
codes=$(sed -n 's/^error_page \([0-9]*\) = .*/\1/p' "$work/servers.conf" | tr '\n' ' ')
run_nginx "$work/servers.conf"
HOME=$work node "$build/browser-test/ingress.mjs" 127.0.0.1:$port "$build/screenshots/ingress" $codes
