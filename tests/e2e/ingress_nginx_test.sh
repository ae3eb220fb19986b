#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# deploy/ingress-nginx/, what ingress-nginx generates for custom-http-errors, run by Debian's
# nginx in front of the real server and a small application. For each code of its error_page
# lines: the status the client gets, the page byte for byte as vostrane answers the request
# the error location sends it, its JSON form when the client's Accept asks for it, and a
# stylesheet it carries inline. The default server: the page for the host the client named.
# Then the application stopped, and vostrane stopped.
#   VOSTRANE-BINARY
set -euo pipefail
binary=$(realpath "${1:?vostrane binary}")
pages=/nonexistent
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
command -v nginx >/dev/null || { echo "skipped: nginx is not installed (make deps installs it)"; exit 77; }
source "$here/proxy_lib.sh"
enter_netns "$0" "$@"

servers=$src/deploy/ingress-nginx/servers.conf
locations=$src/deploy/ingress-nginx/error-locations.conf
codes=$(sed -n 's/^error_page \([0-9]*\) = @custom_upstream-default-backend_[0-9]*;$/\1/p' "$servers" | tr '\n' ' ')
[ -n "$codes" ] || { echo "FAILED: no error_page lines in $servers"; exit 1; }
for code in $codes; do
  grep -q "^location @custom_upstream-default-backend_$code {" "$locations" || fail "$locations has no error location for $code"
done

start_vostrane
start_app

localise "$servers" "$work/servers.conf"
cp "$locations" "$work/error-locations.conf"
sed -i "s#include /etc/nginx/snippets/vostrane-error-locations.conf;#include $work/error-locations.conf;#" "$work/servers.conf"
grep -q "include $work/error-locations.conf;" "$work/servers.conf" || { echo "FAILED: servers.conf does not include the error locations"; exit 1; }
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'): ingress-nginx's custom-http-errors for $codes"
run_nginx "$work/servers.conf"

host=shop.example.org
id=ingress-test-1
# What the error location sends vostrane for an error of CODE on PATH, with the client's ACCEPT.
sent() {  # CODE PATH ACCEPT: curl arguments
  printf '%s\n' -H "Host: $host" -H "X-Code: $1" -H "X-Format: $3" -H "X-Original-URI: $2" \
    -H "X-Namespace: default" -H "X-Ingress-Name: shop" -H "X-Service-Name: shop" \
    -H "X-Service-Port: 8080" -H "X-Request-ID: $id" -H "X-Forwarded-For: 127.0.0.1"
}
check_error() {  # WHAT PATH CODE
  local what=$1 path=$2 code=$3 got accept
  for accept in 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' application/json; do
    got=$(get "$base$path" $host -H "Accept: $accept" -H "X-Request-ID: $id")
    [ "${got%% *}" = "$code" ] || fail "$what ($accept): status ${got%% *}, not $code"
    mapfile -t args < <(sent "$code" "$path" "$accept")
    same_as_direct "$what ($accept)" "$got" / "${args[@]}"
    if [ "$accept" = application/json ]; then
      case ${got#* } in application/json*) is_json "$what" ;; *) fail "$what: asked for JSON, got ${got#* }" ;; esac
    else
      styled "$what" $host
      if grep -q '<link rel="stylesheet"' "$work/body"; then fail "$what: the page links a stylesheet, which would go to the application"; fi
    fi
  done
}

for code in $codes; do check_error "the application's $code" /status/$code $code; done
check_error "a broken answer" /broken 502
got=$(get "$base/status/403" $host)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "the application's 403 did not come through as it was"
got=$(get "$base/" $host)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "the application's own page did not come through"

# No Ingress for the host: the default server sends the request on as it came.
for path in / /some/path; do
  for accept in text/html application/json; do
    got=$(get "$base$path" nowhere.example.net -H "Accept: $accept" -H "X-Request-ID: $id")
    same_as_direct "unknown host $path ($accept)" "$got" "$path" -H "Host: nowhere.example.net" -H "Accept: $accept" -H "X-Request-ID: $id"
    grep -q "nowhere.example.net" "$work/body" || fail "unknown host $path: the page does not name the host"
    if grep -q "127.0.0.1" "$work/body"; then fail "unknown host $path: the page names the upstream's address"; fi
  done
  if [ "$path" = / ]; then styled "unknown host /" nowhere.example.net; fi
done

stop_app
check_error "the application stopped" / 502
start_app
stop_vostrane
# vostrane down: the error location fails in turn, and nginx answers with its own page.
for what in "/status/404 shop.example.org" "/ nowhere.example.net"; do
  set -- $what
  got=$(get "$base$1" "$2")
  [ "${got%% *}" = 502 ] && grep -q '<center>nginx' "$work/body" || fail "vostrane down, $2$1: ${got%% *}, not nginx's own 502"
done
stop_nginx

[ $status = 0 ] && echo "  each code: its status, vostrane's X-Code page (inline stylesheet), its JSON form; the default server's page names the host; vostrane down: nginx's own 502"
exit $status
