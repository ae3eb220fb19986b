#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The 1xx error pages behind Debian's nginx as it is usually deployed: HTTP/1.1 to the
# upstream on kept connections. nginx takes any 1xx for the final answer; one sent unasked
# left the client waiting for nginx's read time-out (60 s) and then gave it a bare 1xx. Each
# code must come back at once as the page with status 200, over one client connection and the
# upstream connections nginx keeps, GET and HEAD alike. nginx runs on a high port of a private
# loopback, its configuration, pid and logs in a directory of its own.
#   VOSTRANE-BINARY
set -euo pipefail
binary=$(realpath "${1:?vostrane binary}")
pages=/nonexistent
here=$(cd "$(dirname "$0")" && pwd)
command -v nginx >/dev/null || { echo "skipped: nginx is not installed (make deps installs it)"; exit 77; }
source "$here/proxy_lib.sh"
enter_netns "$0" "$@"

start_vostrane
cat >"$work/kept-upstream.conf" <<EOF
upstream vostrane {
  server 127.0.0.1:6660;
  keepalive 8;
}
server {
  listen 127.0.0.1:$port;
  location / {
    proxy_pass http://vostrane;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host \$host;
  }
}
EOF
run_nginx "$work/kept-upstream.conf"

# One client connection for all of them, and the same upstream connections in turn: a wrong
# answer left on a kept connection would show in the next one's.
urls=() args=()
for code in 100 102 103 150 199 404; do
  urls+=("$base/error/$code")
  args+=(-o /dev/null "$base/error/$code")
done
out=$(curl -s --max-time 5 -w '%{http_code} %{time_total}\n' "${args[@]}" || true)
i=0
for url in "${urls[@]}"; do
  i=$((i + 1))
  line=$(sed -n "${i}p" <<<"$out")
  want=200; [ "${url##*/}" = 404 ] && want=404
  [ "${line%% *}" = "$want" ] || fail "GET $url: '$line', wanted $want at once"
done
for code in 100 102 103 150 199; do
  page=$(curl -s --max-time 5 "$base/error/$code" || true)
  grep -q "<title>Error $code</title>" <<<"$page" || fail "GET /error/$code: not its page: ${page:0:200}"
  head=$(curl -s --max-time 5 -I "$base/error/$code" | head -1 | tr -d '\r' || true)
  [ "$head" = "HTTP/1.1 200 OK" ] || fail "HEAD /error/$code: '$head', wanted HTTP/1.1 200 OK at once"
done
# What nginx got from its upstream, as it logged it: a final answer for each, none cut short.
if grep -q "upstream prematurely closed\|upstream timed out" "$work/nginx.log"; then
  fail "nginx: $(grep "upstream" "$work/nginx.log" | head -3)"
fi
[ "$status" = 0 ] && echo "every 1xx page came back at once as 200 behind nginx with kept upstream connections"
exit "$status"
