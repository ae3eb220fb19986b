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

if [ "${VOSTRANE_NGINX_NETNS:-}" != 1 ]; then
  for tool in nginx curl unshare ip; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed (make deps installs nginx, curl)"; exit 77; }
  done
  [ "$(id -u)" = 0 ] || { echo "skipped: a private loopback needs root"; exit 77; }
  VOSTRANE_NGINX_NETNS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  [ -s "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

wait_for() {  # URL WHAT: until anything answers on URL, for up to 5 s
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$1" && return 0; sleep 0.05; done
  echo "FAILED: $2 did not come up"; exit 1
}

(cd "$work" && exec "$binary") 2>"$work/vostrane.log" & pids+=($!)
wait_for http://127.0.0.1:6660/ vostrane

port=18096
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log info;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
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
}
EOF
nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/error.log" & pids+=($!)
wait_for "http://127.0.0.1:$port/" nginx

# One client connection for all of them, and the same upstream connections in turn: a wrong
# answer left on a kept connection would show in the next one's.
urls=() args=()
for code in 100 102 103 150 199 404; do
  urls+=("http://127.0.0.1:$port/error/$code")
  args+=(-o /dev/null "http://127.0.0.1:$port/error/$code")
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
  page=$(curl -s --max-time 5 "http://127.0.0.1:$port/error/$code" || true)
  grep -q "<title>Error $code</title>" <<<"$page" || fail "GET /error/$code: not its page: ${page:0:200}"
  head=$(curl -s --max-time 5 -I "http://127.0.0.1:$port/error/$code" | head -1 | tr -d '\r' || true)
  [ "$head" = "HTTP/1.1 200 OK" ] || fail "HEAD /error/$code: '$head', wanted HTTP/1.1 200 OK at once"
done
# What nginx got from its upstream, as it logged it: a final answer for each, none cut short.
if grep -q "upstream prematurely closed\|upstream timed out" "$work/error.log"; then
  fail "nginx: $(grep "upstream" "$work/error.log" | head -3)"
fi
[ "$status" = 0 ] && echo "every 1xx page came back at once as 200 behind nginx with kept upstream connections"
exit "$status"
