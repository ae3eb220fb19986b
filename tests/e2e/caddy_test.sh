#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# deploy/caddy/Caddyfile, run by Debian's Caddy 2.6 in front of the real server and a small
# application: for each status of its handle_response matcher, the status the client gets,
# vostrane's page for it byte for byte, its JSON form when the client's Accept asks for it, and
# the stylesheet through Caddy on the client's host; Caddy's own errors (a broken answer, the
# application stopped) through handle_errors; the default site's page naming the host; and what
# the client gets with vostrane stopped.
#   VOSTRANE-BINARY
set -euo pipefail
binary=$(realpath "${1:?vostrane binary}")
pages=/nonexistent
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
command -v caddy >/dev/null || { echo "skipped: caddy is not installed (make deps installs it)"; exit 77; }
source "$here/proxy_lib.sh"
enter_netns "$0" "$@"

caddyfile=$src/deploy/caddy/Caddyfile
codes=$(sed -n 's/^[[:space:]]*@error status \([0-9 ]*\)$/\1/p' "$caddyfile")
[ -n "$codes" ] || { echo "FAILED: no @error status matcher in $caddyfile"; exit 1; }
start_vostrane
start_app

localise "$caddyfile" "$work/Caddyfile"
# Caddy keeps its state under XDG_DATA_HOME and XDG_CONFIG_HOME: here, not under /root.
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
caddy validate --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 ||
  { cat "$work/caddy.log"; echo "FAILED: caddy refuses the Caddyfile"; exit 1; }
echo "caddy $(caddy version | cut -d' ' -f1): $(basename "$caddyfile"), codes $codes"
caddy run --config "$work/Caddyfile" --adapter caddyfile >>"$work/caddy.log" 2>&1 & caddy_pid=$!; pids+=($caddy_pid)
wait_for "$base/" caddy

check_default_backend caddy
for code in $codes; do check_error_page "caddy: the application's $code" /status/$code $code; done
got=$(get "$base/status/403" shop.example.org)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "caddy: the application's 403 did not come through as it was"
got=$(get "$base/" shop.example.org)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "caddy: the application's own page did not come through"
check_error_page "caddy with a broken answer" /broken 502
stop_app
check_error_page "caddy with the application stopped" / 502
start_app
stop_vostrane
# vostrane stopped: no page can be had, and Caddy answers the status with an empty body.
for what in "/status/404 shop.example.org" "/ nowhere.example.net"; do
  set -- $what
  got=$(get "$base$1" "$2")
  [ "${got%% *}" = 502 ] && [ ! -s "$work/body" ] || fail "caddy with vostrane stopped, $2$1: ${got%% *} and $(wc -c <"$work/body") bytes, not an empty 502"
done
kill "$caddy_pid"; wait "$caddy_pid" 2>/dev/null || true

[ $status = 0 ] && echo "  each code: its status, vostrane's page, the stylesheet on the client's host; Caddy's own errors the same; the default page names the host"
exit $status
